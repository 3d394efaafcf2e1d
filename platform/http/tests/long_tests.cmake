# Read by CTest after http_test's discovered tests: the tests that wait the service's own
# time-outs side by side (the longest the idle 120 s), and those that wait for them, get the time
# that takes.
foreach(t Live.TimeOutsCloseSilentSlowAndIdleConnectionsButNeverARunningRequest Tls.HandshakeAndHttp2IdleTimeOuts
          SlowLinks.At80kBsEveryReplyComesWhole
          SlowLinks.At20kBsRepliesStillGoingOutPastTheIdleTimeOutAreNotCut Live.RequestBodiesWaitForRoomUnderTheProcessCeiling
          Tls.AnHttp2ConnectionsBodiesWaitForRoomUnderItsCeiling Tls.AnHttp2PeerThatStopsReadingIsCutAfterTheSendTimeOut)
  list(FIND http_test_TESTS "${t}" i)
  if(NOT i EQUAL -1)
    set_tests_properties("${t}" PROPERTIES TIMEOUT 200)
  endif()
endforeach()
