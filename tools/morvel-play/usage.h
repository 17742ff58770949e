// The text of --help, made from usage.txt at build time (usage.cmake), as the manual page is.
#pragma once

extern const char kUsageText[];
