# Tests of the base library stand-in.
quill_add_test(NAME zor_test SOURCES zor_test.cc LIBS zor)
quill_add_test(NAME zor_file_test SOURCES zor_file_test.cc LIBS zor)
quill_add_test(NAME zor_database_manager_test SOURCES zor_database_manager_test.cc
               LIBS zor quill_test_fault_env)
quill_add_test(NAME zor_threading_test SOURCES zor_threading_test.cc LIBS zor LABELS threads)
quill_add_test(NAME zor_file_replacement_test SOURCES zor_file_replacement_test.cc
               LIBS zor quill_test_fault_env)
