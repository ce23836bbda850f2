# Saving and loading a full store against zlib on the same bytes.
quill_add_benchmark(NAME persistence_bench SOURCES persistence_bench.cc
                    LIBS quill_persistence ZLIB::ZLIB)
