// SPDX-License-Identifier: BSD-2-Clause
// An in-memory FILE* for tests that compare printed lines exactly.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

struct capture {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&data, &size);

    capture() = default;
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;
    ~capture()
    {
        if (f != nullptr)
            std::fclose(f);
        std::free(data);
    }
    std::string text()
    {
        std::fflush(f);
        return std::string(data, size);
    }
};
