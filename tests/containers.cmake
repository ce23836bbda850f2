# Keyed containers and the search indexes built on them.
quill_add_test(NAME containers_test SOURCES containers_test.cc LIBS quill_containers
               LABELS containers threads)
quill_add_test(NAME search_index_test SOURCES search_index_test.cc LIBS quill_db
               LABELS containers db)
