# Persistence: the store snapshot, the serializer (with a failing file
# layer, and with memory running out during a load), and restarts of the
# host program end to end.
quill_add_test(NAME store_snapshot_test SOURCES store_snapshot_test.cc
               LIBS quill_store_test_support)
quill_add_test(NAME serializer_test SOURCES serializer_test.cc
               LIBS quill_persistence quill_store_test_support quill_test_fault_env ZLIB::ZLIB
               LABELS threads)
# Every file call of a save and a load failing in turn.
quill_add_test(NAME io_sweep_test SOURCES io_sweep_test.cc
               LIBS quill_persistence quill_store_test_support quill_test_fault_env)
# Power lost after every step of a save, on a file layer in memory.
quill_add_test(NAME power_loss_test SOURCES power_loss_test.cc
               LIBS quill_persistence quill_store_test_support quill_test_fault_env)
# Replaces the global allocation operators: a program of its own.
quill_add_test(NAME load_memory_test SOURCES load_memory_test.cc support/failing_new.cc
               LIBS quill_persistence quill_store_test_support)
quill_add_test(NAME restart_e2e_test SOURCES restart_e2e_test.cc
               LIBS quill_test_process quill_db quill_headers zor nlohmann_json::nlohmann_json
               LABELS e2e)
