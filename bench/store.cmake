# Entity store: resolution, lookup, memory per record, shared-value walks.
quill_add_benchmark(NAME store_bench SOURCES store_bench.cc LIBS quill_store)

# The seeded line generator, as JSON lines for `quill resolve` (bench/resolve_lines.sh).
quill_add_benchmark(NAME gen_lines SOURCES gen_lines.cc LIBS quill_headers zor)

# The record block codec: loading blocks against entities, decode, hashes.
quill_add_benchmark(NAME record_block_bench SOURCES record_block_bench.cc LIBS quill_store)

# Folds of long lists: cost per value at 10k, 40k and 160k values.
quill_add_benchmark(NAME folds_bench SOURCES folds_bench.cc LIBS quill_store)
