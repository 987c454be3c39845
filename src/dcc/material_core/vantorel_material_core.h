/* The native material core: colour and material math for the 3ds Max bridge, and the bridge
 * session token checks that the bridges call. Plain C, loaded at run time. */
#ifndef VANTOREL_MATERIAL_CORE_H
#define VANTOREL_MATERIAL_CORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VANTOREL_EXPORT __attribute__((visibility("default")))

typedef struct {
    double red;
    double green;
    double blue;
} vantorel_color3;

/* Values that are not finite count as 0 unless said otherwise. */
VANTOREL_EXPORT double vantorel_clamp_unit(double value);
VANTOREL_EXPORT double vantorel_value_for_roughness_mode(double value, int32_t uses_roughness);
VANTOREL_EXPORT double vantorel_glossiness_to_roughness(double glossiness);
VANTOREL_EXPORT double vantorel_ior_to_f0(double ior);
VANTOREL_EXPORT double vantorel_f0_to_ior(double reflection);
VANTOREL_EXPORT double vantorel_resolve_shared_roughness(double reflection, double refraction,
                                                         double refraction_level, int32_t policy);
VANTOREL_EXPORT double vantorel_srgb_decode_channel(double value);
VANTOREL_EXPORT double vantorel_srgb_encode_channel(double value);
VANTOREL_EXPORT vantorel_color3 vantorel_convert_color_space(double red, double green, double blue,
                                                             int32_t to_aces);

/* The session token file holds the 64 token characters alone (white space around them allowed)
 * and is read only when it is a regular file of this user that no one else may read or write, in
 * a folder of the same kind; neither may be a symbolic link. Paths are UTF-8 bytes, 1 to 32,768
 * of them. */

/* Copies the 64 token characters into `out` (capacity at least 64); 64, or -1. */
VANTOREL_EXPORT int32_t vantorel_bridge_read_session_token(const char* path, int32_t path_length, char* out,
                                                           int32_t capacity);
/* 1 when the candidate (1 to 128 bytes) is the stored token: 64 lower-case hex characters. */
VANTOREL_EXPORT int32_t vantorel_bridge_verify_session_token(const char* path, int32_t path_length,
                                                             const char* candidate, int32_t candidate_length);
/* HMAC-SHA-256 of the data (1 to 1,048,576 bytes) keyed with the token text, as 64 lower-case
 * hex characters in `out` (capacity at least 64); 64, or -1. */
VANTOREL_EXPORT int32_t vantorel_bridge_hmac_sha256(const char* path, int32_t path_length, const uint8_t* data,
                                                    int32_t data_length, char* out, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
