// The nearest name to a mistyped word, for "did you mean" in the host
// program's usage errors.
// Thread-safety: pure functions.
#ifndef QUILL_TOOLS_NEAREST_NAME_H_
#define QUILL_TOOLS_NEAREST_NAME_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace QuillTool {

// The edit distance of `a` and `b`: the fewest insertions, deletions,
// substitutions and swaps of neighbours that turn one into the other.
size_t edit_distance(std::string_view a, std::string_view b);

// The name of `names` nearest to `word`, when it is near enough to be what
// was meant (at most a third of its letters, and at least 2, differ); ""
// otherwise. Of two as near, the first.
std::string nearest_name(std::string_view word, const std::vector<std::string>& names);

}  // namespace QuillTool

#endif  // QUILL_TOOLS_NEAREST_NAME_H_
