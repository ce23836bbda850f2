# quill_set_warnings(target): our warning flags, PRIVATE so they never reach a
# consumer's build.
function(quill_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /WX)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  endif()
endfunction()
