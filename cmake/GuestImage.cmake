# Builds a freestanding IA-32 image the way the module is built: compiled for 32-bit with
# firmware flags, linked by module/module.ld to ELF32 with its relocations kept, then
# converted to TE by `fwpack te`. Used for the module, the variable-PPI bridge and the guest
# test images.
#
#   add_guest_image(<name> SOURCES <files...> [XIP_ADDRESS <address>] [DEPEX <dependency>])
#
# Produces the target <name> whose output is ${CMAKE_CURRENT_BINARY_DIR}/<name>.te, and
# sets <name>_TE_PATH in the caller's scope. With DEPEX (fwpack's --depex text), the image is
# also a binary PEIM for an EDK2 build: <name>.efi (`fwpack pe32`) and <name>.depex beside the
# TE, in <name>_EFI_PATH and <name>_DEPEX_PATH. Every output's path, relative to the build
# directory, is listed in guest-images.txt there (see scripts/sanitize).

# -Oz: flash is the scarce resource, so size wins over speed everywhere.
# -mpreferred-stack-boundary=2: an IA-32 PEI foundation promises only 4-byte stack
# alignment, and the image uses no SSE that would want more; it also keeps the stack small.
# -malign-data=abi: read-only tables keep their natural alignment instead of being padded to
# 32 bytes each.
# -fno-thread-jumps -fno-tree-dominator-opts -fno-caller-saves: these passes copy blocks of
# code to save a jump or keep a value in a register across a call; here that costs more
# bytes than it saves cycles.
# -fno-store-merging: every store keeps the width of the field or register it writes; merged
# neighbours would be one wider store that neither a device nor a record table describes.
# -g: the ELF keeps its line tables for source lines, coverage and the gdb stub; the TE image
# takes only the allocated sections, so it is the same without.
# No unwind tables: nothing unwinds at run time, and without them the call-frame information
# that -g asks for goes to .debug_frame (which a debugger's backtrace reads and the TE
# conversion leaves out) instead of .eh_frame (which module.ld discards). The link takes
# them too, since the code is generated there (-flto).
set(GUEST_UNWIND_OPTIONS -fno-asynchronous-unwind-tables -fno-unwind-tables)
set(GUEST_COMPILE_OPTIONS
  -m32 -march=i686 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-pic -fno-pie -mno-mmx -mno-sse -mgeneral-regs-only -Oz -mpreferred-stack-boundary=2
  ${GUEST_UNWIND_OPTIONS} -fno-stack-protector
  -fcf-protection=none -fno-common -ffunction-sections -fdata-sections -fomit-frame-pointer
  -malign-data=abi -fno-thread-jumps -fno-tree-dominator-opts -fno-caller-saves
  -fno-store-merging -flto -g -Wall -Wextra -Werror)

function(add_guest_image name)
  cmake_parse_arguments(GUEST "" "XIP_ADDRESS;DEPEX" "SOURCES" ${ARGN})
  if(NOT GUEST_XIP_ADDRESS)
    set(GUEST_XIP_ADDRESS ${MODULE_XIP_ADDRESS})
  endif()
  set(elf ${name}.elf)
  add_executable(${elf} ${GUEST_SOURCES})
  # Set, not appended: the host's flags, which the target took from its directory (see
  # cmake/HostFlags.cmake), never reach a guest image.
  set_property(TARGET ${elf} PROPERTY COMPILE_OPTIONS ${GUEST_COMPILE_OPTIONS})
  set_property(TARGET ${elf} PROPERTY LINK_OPTIONS
    -m32 -nostdlib -static -no-pie -flto -Oz -g ${GUEST_UNWIND_OPTIONS}
    -Wl,-T,${PROJECT_SOURCE_DIR}/module/module.ld
    -Wl,--defsym,TE_HEADER_ADDRESS=${GUEST_XIP_ADDRESS}
    -Wl,--emit-relocs -Wl,--build-id=none -Wl,--gc-sections -Wl,--no-undefined)
  set_target_properties(${elf} PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/module/module.ld)
  set(te ${CMAKE_CURRENT_BINARY_DIR}/${name}.te)
  add_custom_command(OUTPUT ${te}
    COMMAND fwpack te $<TARGET_FILE:${elf}> -o ${te}
    DEPENDS ${elf} fwpack
    COMMENT "Converting ${name} to TE")
  set(outputs ${te})
  if(GUEST_DEPEX)
    set(efi ${CMAKE_CURRENT_BINARY_DIR}/${name}.efi)
    set(depex ${CMAKE_CURRENT_BINARY_DIR}/${name}.depex)
    add_custom_command(OUTPUT ${efi} ${depex}
      COMMAND fwpack pe32 $<TARGET_FILE:${elf}> -o ${efi} --depex ${GUEST_DEPEX}
              --depex-output ${depex}
      DEPENDS ${elf} fwpack
      COMMENT "Converting ${name} to PE32")
    list(APPEND outputs ${efi} ${depex})
    set(${name}_EFI_PATH ${efi} PARENT_SCOPE)
    set(${name}_DEPEX_PATH ${depex} PARENT_SCOPE)
  endif()
  add_custom_target(${name} ALL DEPENDS ${outputs})
  foreach(output ${outputs})
    file(RELATIVE_PATH listed ${CMAKE_BINARY_DIR} ${output})
    set_property(GLOBAL APPEND PROPERTY GUEST_IMAGES ${listed})
  endforeach()
  set(${name}_TE_PATH ${te} PARENT_SCOPE)
endfunction()

# The PEIM file of a guest image built by add_guest_image: `fwpack ffs` with the file's GUID,
# user-interface name and dependency, built as the target <name>Package; sets <name>_FFS_PATH.
function(add_peim_file name)
  cmake_parse_arguments(PEIM "" "GUID;UI_NAME;DEPEX" "" ${ARGN})
  set(ffs ${CMAKE_CURRENT_BINARY_DIR}/${name}.ffs)
  add_custom_command(OUTPUT ${ffs}
    COMMAND fwpack ffs ${${name}_TE_PATH} -o ${ffs} --guid ${PEIM_GUID} --name ${PEIM_UI_NAME}
            --depex ${PEIM_DEPEX}
    DEPENDS ${${name}_TE_PATH} fwpack
    COMMENT "Packaging ${name} as an FFS file")
  add_custom_target(${name}Package ALL DEPENDS ${ffs})
  set(${name}_FFS_PATH ${ffs} PARENT_SCOPE)
endfunction()
