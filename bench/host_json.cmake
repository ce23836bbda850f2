# The host program's reading of request lines.
find_package(nlohmann_json REQUIRED)
quill_add_benchmark(NAME host_json_bench SOURCES host_json_bench.cc
                    LIBS quill_tool_lib nlohmann_json::nlohmann_json)
