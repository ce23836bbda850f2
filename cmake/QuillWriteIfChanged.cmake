# quill_write_if_changed(PATH TEXT): writes TEXT to PATH unless PATH holds it
# already, so that what depends on a generated file is rebuilt only when it
# changes. Included by the generator scripts run with cmake -P
# (tools/log_text/log_catalog.cmake, tools/quill/build_commit.cmake).
function(quill_write_if_changed path text)
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${path}" "${text}")
  endif()
endfunction()
