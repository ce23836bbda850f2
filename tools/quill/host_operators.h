// The host program's global allocation operators (host_operators.cc): the
// tracking allocator, and before main a reserve in static storage.
// Thread-safety: may be called from any thread.
#ifndef QUILL_TOOLS_HOST_OPERATORS_H_
#define QUILL_TOOLS_HOST_OPERATORS_H_

namespace QuillTool {

// Called first thing in main: from now on every allocation goes to the
// tracking allocator.
void end_static_initialisation() noexcept;

}  // namespace QuillTool

#endif  // QUILL_TOOLS_HOST_OPERATORS_H_
