// The test page packed into this test binary (cmake/ks_assets.cmake).
#pragma once

#include <span>

extern "C" const unsigned char ks_shell_test_page_begin[];
extern "C" const unsigned char ks_shell_test_page_end[];

inline std::span<const unsigned char> test_page_blob() { return {ks_shell_test_page_begin, ks_shell_test_page_end}; }
