// Temporary declaration of the runtime library's line writer until the logging module lands.
#pragma once

void WriteLogLine(const char* level, const char* tag, const char* format, const char* function,
                  unsigned int line, const char* source, ...) __attribute__((format(printf, 3, 7)));
