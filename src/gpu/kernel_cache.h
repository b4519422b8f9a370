// The mining kernel's L1/shared-memory split: cache preference and shared-memory carveout per
// compute capability, with the VEK_CACHE_PREF and VEK_CARVEOUT overrides.
#pragma once

// Cache preference (a cu::func_cache_prefer_* value): PreferEqual on capabilities 7.0 and 7.5,
// PreferL1 elsewhere; override_text ("prefer_l1", "prefer_shared" or "prefer_equal", any case)
// replaces it, any other text (or null) keeps it.
int gpu_cache_preference(int capability, const char* override_text);
// "PreferL1", "PreferShared" or "PreferEqual" ("PreferNone" for anything else).
const char* gpu_cache_preference_name(int preference);

// Shared-memory carveout in percent: 25 on 7.0, 50 below 9.0, 0 from 9.0 on. override_text, when
// it is a whole integer, replaces it snapped to 0, 25, 50, 75 or 100; other text (or null) keeps
// the default.
int gpu_carveout(int capability, const char* override_text);
// Snaps a percentage to the nearest step: below 13 -> 0, below 38 -> 25, below 63 -> 50,
// below 88 -> 75, else 100.
int gpu_snap_carveout(long percent);
