#pragma once

// Gives memory the allocator holds free back to the system, where the allocator keeps it
// (glibc keeps freed small blocks in its arenas until asked); elsewhere it does nothing.
// Takes the allocator's locks for a moment, so it is for rare moments: after many
// connections have gone, not per message.
void ReturnFreeMemoryToSystem();
