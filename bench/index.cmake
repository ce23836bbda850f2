# Lookup and insert cost of the five search index kinds.
quill_add_benchmark(NAME index_bench SOURCES index_bench.cc LIBS quill_db)
