# Many threads calling the module, loaded through Init as a host loads it.
quill_add_benchmark(NAME callers_bench SOURCES callers_bench.cc LIBS quill_tool_lib)
target_compile_definitions(callers_bench PRIVATE QUILL_BENCH_MODULE_PATH="$<TARGET_FILE:quill>")
add_dependencies(callers_bench quill)
