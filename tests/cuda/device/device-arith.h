#pragma once

// Runs one kernel of the test on the current device and fills out with:
// a subnormal times 1, 1/3 by fast division, rsqrt(4), exp2(-130) and the
// warp sum of the lane numbers 0..31. False when the device refused.
bool qv_test_device_arith(float out[5]);
