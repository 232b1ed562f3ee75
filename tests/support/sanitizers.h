#pragma once

// False in a build under AddressSanitizer or ThreadSanitizer, whose own bookkeeping
// (redzones, quarantine, shadow memory) grows with the program's allocations: a bound on
// resident memory that holds for the program does not hold there, so tests check such
// bounds in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryIsTheProgramsOwn = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kResidentMemoryIsTheProgramsOwn = false;
#else
inline constexpr bool kResidentMemoryIsTheProgramsOwn = true;
#endif
#else
inline constexpr bool kResidentMemoryIsTheProgramsOwn = true;
#endif
