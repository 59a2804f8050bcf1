/* Lays the module out for TE conversion and execution in place.
   RVA 0 is __ImageBase. The TE image has one section, from .text to the end of the base
   relocations that `fwpack te` appends after .rdata: 0x88 bytes of PE headers are stripped,
   the 40-byte TE header takes their place 0x60 bytes after RVA 0, and the one 40-byte section
   header follows it, so .text starts at RVA 0xB0, TE offset 0x50, on the image's 4-byte
   alignment. .rdata stays a separate ELF section so the ELF still tells code from read-only
   data; it follows .text with only the alignment its contents need.
   TE_HEADER_ADDRESS is where the TE header lies when the image runs unrelocated. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(PeimEntryPoint)

SECTIONS
{
  __ImageBase = TE_HEADER_ADDRESS - 0x60;
  . = __ImageBase + 0xB0;
  .text : ALIGN(4) { *(.text .text.*) }
  .rdata : ALIGN(4) { *(.rodata .rodata.*) }
  .data : { *(.data .data.* .bss .bss.* COMMON) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.init_array .ctors .dtors) }
}
ASSERT(SIZEOF(.data) == 0, "the module must not have writable data");
