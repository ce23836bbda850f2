# Entity store: resolution, lookup, memory per record, shared-value walks.
quill_add_benchmark(NAME store_bench SOURCES store_bench.cc LIBS quill_store)
