# Kills of the host program during a save (POSIX: fork, SIGKILL).
if(NOT WIN32)
  quill_add_test(NAME kill_sweep_test SOURCES kill_sweep_test.cc
                 LIBS quill_test_process quill_db nlohmann_json::nlohmann_json LABELS e2e sweep)
endif()
