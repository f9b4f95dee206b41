#pragma once
// The device-information part of the native library: the processor
// architecture the bundle is told, and the CPU-use figure of two readings.

extern "C" {

// {"ok":true,"value":<architecture>} as a native string result, released
// with native_string_free. The build's architecture name when its
// architecture identifier is "x86_64"; "x86_64" otherwise.
char* device_info_get_arch_json();

// cpu_delta / wall_delta * 100, not clamped; -1 for invalid input (a negative
// or not-a-number cpu delta, a wall delta that is not above 0 or not finite)
// or a result that is not finite.
double device_info_cpu_usage_percent(double cpu_delta, double wall_delta);

}  // extern "C"
