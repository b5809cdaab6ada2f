#pragma once

// Names the calling thread as tools such as top, gdb and /proc/<pid>/task/*/comm show
// it. The kernel keeps at most 15 characters; a longer name is cut to its first 15.
void SetCurrentThreadName(const char* name);
