// Whether this build runs under a sanitizer (GCC and clang tell it in
// different ways). A sanitizer's shadow memory and its own descriptors need
// more than the limits of address space and open files some tests set, so
// such a test skips in a sanitized build: there it would test the
// sanitizer, not the program.
#ifndef TSFX_TESTING_SANITIZERS_H_
#define TSFX_TESTING_SANITIZERS_H_

namespace tsfx::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace tsfx::testing

#endif  // TSFX_TESTING_SANITIZERS_H_
