#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// False in a build under AddressSanitizer or ThreadSanitizer, whose own bookkeeping
// (redzones, quarantine, shadow memory) grows with the program's allocations: a bound on
// resident memory that holds for the program does not hold there, so tests check such
// bounds in the plain build only.
inline constexpr bool kResidentMemoryIsTheProgramsOwn = !kUnderSanitizer;

// How much longer work takes under a sanitizer's instrumentation (ThreadSanitizer slows a
// busy service five to fifteen times): a bound on time that the plain build must meet is
// stretched by this much there.
inline constexpr int kSanitizerSlowdown = kUnderSanitizer ? 10 : 1;
