// What the processor offers beyond the build's baseline, asked once: the byte
// scans that have wide forms pick them at run time.
#pragma once

namespace tallow {

inline bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

inline bool has_avx512bw() {
    static const bool yes = __builtin_cpu_supports("avx512bw");
    return yes;
}

}  // namespace tallow
