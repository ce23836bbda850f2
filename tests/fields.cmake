# Field and entity classes (header-only), and entities in the host program's JSON.
quill_add_test(NAME field_scalar_test SOURCES field_scalar_test.cc LIBS quill_headers zor LABELS fields)
quill_add_test(NAME field_tuple_test SOURCES field_tuple_test.cc LIBS quill_headers zor LABELS fields)
quill_add_test(NAME field_list_test SOURCES field_list_test.cc support/failing_new.cc
               LIBS quill_headers zor LABELS fields)
target_include_directories(field_list_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
quill_add_test(NAME entity_test SOURCES entity_test.cc LIBS quill_headers zor LABELS fields)
quill_add_test(NAME entity_json_test SOURCES entity_json_test.cc LIBS quill_tool_lib LABELS fields)
