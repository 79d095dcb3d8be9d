# The integration tests: the built zul-launcher against real sshd, runuser and ansible-playbook
# in the simulated testbed (testbed/), under the CTest label "testbed".
if(NOT ZUL_TESTS)
  return()
endif()

set(zul_testbed_scenarios sample hostile addresses silent redeploy not_due held hung failures stop
  lone_thread leftovers forged restart cancel cancel_launched cancel_shared cancel_scans example
  recap collect occupied long_build)
foreach(scenario IN LISTS zul_testbed_scenarios)
  add_test(NAME testbed.${scenario}
    COMMAND ${PROJECT_SOURCE_DIR}/testbed/integration ${scenario} $<TARGET_FILE:zul-launcher>)
  # 77: the machine cannot host the testbed (not root, no namespaces, packages missing).
  set_tests_properties(testbed.${scenario} PROPERTIES
    LABELS testbed SKIP_RETURN_CODE 77 TIMEOUT 170)
endforeach()

# zul-check --host on the same testbed: the host's requirements and the nodes' reach.
set(zul_preflight_scenarios ready nodes json inventory playbook hostkeys flood many stop
  interrupt unable)
foreach(scenario IN LISTS zul_preflight_scenarios)
  add_test(NAME testbed.preflight.${scenario}
    COMMAND ${PROJECT_SOURCE_DIR}/testbed/preflight ${scenario} $<TARGET_FILE:zul-check>)
  set_tests_properties(testbed.preflight.${scenario} PROPERTIES
    LABELS testbed SKIP_RETURN_CODE 77 TIMEOUT 170)
endforeach()

# CTest shows no output of skipped tests, so say here why they would be skipped. This is
# the configuring user's view: test.sh configures as the checkout's owner and runs ctest as
# root, where they run.
execute_process(
  COMMAND bash -c ". '${PROJECT_SOURCE_DIR}/testbed/lib.sh' && tb_missing"
  OUTPUT_VARIABLE zul_testbed_missing OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE zul_testbed_cannot)
if(zul_testbed_cannot EQUAL 0)
  message(STATUS "testbed: ctest run by this user skips the integration tests: ${zul_testbed_missing}")
endif()
