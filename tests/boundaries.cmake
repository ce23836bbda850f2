# The edges of what the store, the snapshot, the database file and its
# readers hold (record counts, the ID wrap, the block limit, path lengths,
# the largest counts).
if(NOT WIN32)
  quill_add_test(NAME boundaries_test SOURCES boundaries_test.cc
                 LIBS quill_persistence quill_store_test_support quill_db LABELS boundaries)
endif()
