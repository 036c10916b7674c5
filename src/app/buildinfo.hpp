/*
 * Version, revision and build-date texts that Main prints and logs.
 */
#pragma once

namespace wp::buildinfo {
extern const char* const version;
extern const char* const revision;
extern const char* const build_date;
}  // namespace wp::buildinfo
