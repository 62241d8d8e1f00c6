#pragma once
// The paging depth as the processor reports it, for either road: whether it can run five
// levels (LA57) and how many are in force.

// True when CPUID reports LA57 (five-level paging).
bool cpu_has_la57();
// The depth in force: 5 when CR4.LA57 is set, else 4.
int current_paging_levels();
