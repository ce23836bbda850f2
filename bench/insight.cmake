# The insight operations: find and explain against resolve on a hub.
quill_add_benchmark(NAME insight_bench SOURCES insight_bench.cc LIBS quill_store)
