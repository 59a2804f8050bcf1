# Reads a GUID's registry text from the C initializer that is its one home:
#
#   guid_text_from_header(<var> <header> <define>)
#
# sets <var> to "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" from `#define <define> { a, b, c, { d0,
# ..., d7 } }` in <header>, and reconfigures when the header changes.

# Part <index> of the initializer as uppercase hex, zero-padded to its width.
function(guid_part out part index)
  if(index EQUAL 0)
    set(width 8)
  elseif(index LESS 3)
    set(width 4)
  else()
    set(width 2)
  endif()
  string(SUBSTRING ${part} 2 -1 digits)
  string(TOUPPER ${digits} digits)
  string(LENGTH ${digits} length)
  math(EXPR padding "${width} - ${length}")
  if(padding GREATER 0)
    string(REPEAT 0 ${padding} zeros)
    set(digits ${zeros}${digits})
  endif()
  set(${out} ${digits} PARENT_SCOPE)
endfunction()

function(guid_text_from_header out header define)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  file(READ ${header} text)
  string(REGEX MATCH "#define ${define}[^}]*}[^}]*}" initializer "${text}")
  string(REGEX MATCHALL "0x[0-9A-Fa-f]+" parts "${initializer}")
  list(LENGTH parts count)
  if(NOT count EQUAL 11)
    message(FATAL_ERROR "${header}: ${define} is not a GUID initializer of 11 numbers")
  endif()
  set(guid "")
  set(index 0)
  foreach(part IN LISTS parts)
    guid_part(digits ${part} ${index})
    string(APPEND guid ${digits})
    # The dashes: after the three words, and after the first two of the eight bytes.
    if(index LESS 3 OR index EQUAL 4)
      string(APPEND guid -)
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} ${guid} PARENT_SCOPE)
endfunction()
