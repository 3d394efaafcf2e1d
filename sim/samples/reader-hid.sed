# QORSIM_READER=hid (tools/run-demo.sh): the sample card on the maker's USB-HID reader (port 9999)
# with an M1 card beside it (every sector's keys FFFFFFFFFFFF; block 4 holds data).
s/"reader": {"port": 1001}/"reader": {"port": 9999}, "m1": {"present": true, "serial": "0A1B2C3D", "size": 1024, "blocks": {"4": "00112233445566778899AABBCCDDEEFF"}}/
