# shellcheck shell=bash disable=SC2034
# What make-dev-cert.sh and trust-dev-cert.sh agree on about run.sh's development CA; sourced by
# both.

dev_ca_cn="QorCard development CA"
dev_ca_o="QorCard development"
# The names it may sign for, as the critical name constraints of the CA (the config line of
# `openssl req`): localhost and the names under it, 127.0.0.0/8 and ::1. Its key then cannot
# make a certificate that a browser takes for any other site.
dev_ca_constraints="permitted;DNS:localhost, permitted;IP:127.0.0.0/255.0.0.0, permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"
# The same as openssl prints them, blanks squeezed.
dev_ca_constraints_text="X509v3 Name Constraints: critical Permitted: DNS:localhost IP:127.0.0.0/255.0.0.0 IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"

# True when the subject $1 (openssl's RFC 2253 form) is that of a development CA of ours.
dev_ca_subject() { [[ $1 == "CN=$dev_ca_cn,OU="*",O=$dev_ca_o" ]]; }

# The name constraints of certificate file $1 in one line, in dev_ca_nc; false when openssl fails.
dev_ca_read_constraints() {
  local text
  text=$(openssl x509 -in "$1" -noout -ext nameConstraints 2>/dev/null) || return 1
  dev_ca_nc=$(tr -s ' \n' ' ' <<<"$text")
  dev_ca_nc=${dev_ca_nc% }
}
