# Field operations on the resolution path.
quill_add_benchmark(NAME fields_bench SOURCES fields_bench.cc LIBS quill_headers zor)
