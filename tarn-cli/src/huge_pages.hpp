// Large blocks on transparent huge pages for the tarn command.
#pragma once

namespace tarn_cli {

// A card's reports make gigabytes of fresh memory (the capture's parse
// index, the card, the samples), and on machines where each first touch of
// a 4 KiB page is costly that dominates `tarn report`. glibc backs malloc's
// large blocks and heap growth with transparent huge pages when its
// "glibc.malloc.hugetlb" tunable is 1, but reads tunables only at start-up,
// so this sets the tunable and starts the command again, once, with the
// same arguments. It does nothing where the tunable is already named (the
// user's own choice, or the restart itself: GLIBC_TUNABLES=
// glibc.malloc.hugetlb=0 keeps ordinary pages), outside glibc, and in
// sanitizer builds. When the restart fails the command goes on as it is.
void restart_with_huge_pages(char** argv) noexcept;

}  // namespace tarn_cli
