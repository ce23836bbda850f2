# The database writer: records too large to share a values block, written
# from the database's own memory.
quill_add_test(NAME db_writer_test SOURCES db_writer_test.cc
               LIBS quill_db quill_test_fault_env ZLIB::ZLIB LABELS db)
