/* Lays the module out for TE conversion and execution in place.
   Each section starts on a 32-byte boundary relative to __ImageBase (RVA 0), so that file
   offsets equal RVAs once TE conversion strips the PE headers. The TE header ends up
   0x60 bytes after RVA 0: 0x88 bytes of PE headers are stripped and the 40-byte TE header
   takes their place, followed by three section headers, so .text sits at TE offset 0xA0.
   TE_HEADER_ADDRESS is where the TE header lies when the image runs unrelocated. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(PeimEntryPoint)

SECTIONS
{
  __ImageBase = TE_HEADER_ADDRESS - 0x60;
  . = __ImageBase + 0x100;
  .text : ALIGN(32) { *(.text .text.*) }
  . = ALIGN(32);
  .rdata : ALIGN(32) { *(.rodata .rodata.*) }
  .data : { *(.data .data.* .bss .bss.* COMMON) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.init_array .ctors .dtors) }
}
ASSERT(SIZEOF(.data) == 0, "the module must not have writable data");
