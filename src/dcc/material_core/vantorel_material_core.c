#include "vantorel_material_core.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

enum {
    token_length = 64,
    max_path_length = 32768,
    max_candidate_length = 128,
    max_hmac_data = 1048576,
    max_token_file = 4096,
};

static double finite_or_zero(double value) { return isfinite(value) ? value : 0.0; }

double vantorel_clamp_unit(double value) {
    double v = finite_or_zero(value);
    if (v > 1.0 && v <= 100.0) v /= 100.0;
    if (v < 0.0) return 0.0;
    if (v > 1.0) return 1.0;
    return v;
}

double vantorel_value_for_roughness_mode(double value, int32_t uses_roughness) {
    const double v = vantorel_clamp_unit(value);
    return uses_roughness ? v : 1.0 - v;
}

double vantorel_glossiness_to_roughness(double glossiness) { return 1.0 - vantorel_clamp_unit(glossiness); }

double vantorel_ior_to_f0(double ior) {
    const double n = isfinite(ior) ? fmax(ior, 1.001) : 1.5;
    const double r = (n - 1.0) / (n + 1.0);
    return r * r;
}

double vantorel_f0_to_ior(double reflection) {
    const double s = sqrt(vantorel_clamp_unit(reflection));
    if (s >= 0.999) return 999.0;
    return (1.0 + s) / (1.0 - s);
}

double vantorel_resolve_shared_roughness(double reflection, double refraction, double refraction_level,
                                         int32_t policy) {
    const double a = vantorel_clamp_unit(reflection);
    const double b = vantorel_clamp_unit(refraction);
    const double level = vantorel_clamp_unit(refraction_level);
    double result;
    switch (policy) {
    case 1: result = a; break;
    case 2: result = b; break;
    case 3: result = a * (1.0 - level) + b * level; break;
    case 4: result = fmin(a, b); break;
    case 5: result = fmax(a, b); break;
    default: result = level > 0.01 ? b : a; break;
    }
    return vantorel_clamp_unit(result);
}

double vantorel_srgb_decode_channel(double value) {
    const double c = vantorel_clamp_unit(value);
    return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}

double vantorel_srgb_encode_channel(double value) {
    const double c = vantorel_clamp_unit(value);
    return c <= 0.0031308 ? 12.92 * c : 1.055 * pow(c, 1.0 / 2.4) - 0.055;
}

vantorel_color3 vantorel_convert_color_space(double red, double green, double blue, int32_t to_aces) {
    static const double to_aces_rows[3][3] = {
        {0.613097, 0.339523, 0.047379}, {0.070194, 0.916354, 0.013452}, {0.020616, 0.10957, 0.869815}};
    static const double from_aces_rows[3][3] = {
        {1.705051, -0.621792, -0.083259}, {-0.130257, 1.140804, -0.010548}, {-0.024003, -0.128969, 1.152972}};
    double in[3] = {finite_or_zero(red), finite_or_zero(green), finite_or_zero(blue)};
    double out[3];
    const double(*rows)[3] = to_aces ? to_aces_rows : from_aces_rows;
    if (to_aces) {
        for (int i = 0; i < 3; ++i) in[i] = vantorel_srgb_decode_channel(in[i]);
    }
    for (int i = 0; i < 3; ++i) {
        const double mixed = rows[i][0] * in[0] + rows[i][1] * in[1] + rows[i][2] * in[2];
        out[i] = to_aces ? vantorel_clamp_unit(mixed) : vantorel_srgb_encode_channel(mixed);
    }
    vantorel_color3 color = {out[0], out[1], out[2]};
    return color;
}

/* ---- session token ---------------------------------------------------------------------- */

/* A file or folder that only this user can reach: of that kind, owned by this user, nothing open
 * to the group or to others. */
static int is_private(int fd, mode_t kind) {
    struct stat info;
    return fstat(fd, &info) == 0 && (info.st_mode & S_IFMT) == kind && info.st_uid == geteuid() &&
           (info.st_mode & 077) == 0;
}

/* Reads at most `capacity` bytes of an open file; the count, or -1 (also when the file is larger). */
static long read_small_file(int fd, unsigned char* buffer, size_t capacity) {
    size_t total = 0;
    for (;;) {
        if (total == capacity) {
            unsigned char extra;
            const ssize_t more = read(fd, &extra, 1);
            return more == 0 ? (long)total : -1;
        }
        const ssize_t n = read(fd, buffer + total, capacity - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        total += (size_t)n;
    }
    return (long)total;
}

static int is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

static int is_lower_hex_token(const unsigned char* text, size_t length);

/* Opens the token file's folder and then the file inside it, neither through a link, each only
 * when it is private to this user; the file's descriptor, or -1. */
static int open_private_token_file(char* token_path) {
    char* slash = strrchr(token_path, '/');
    if (!slash || slash[1] == '\0') return -1;
    const char* name = slash + 1;
    int folder;
    if (slash == token_path) {
        folder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        *slash = '\0';
        folder = open(token_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        *slash = '/';
    }
    if (folder < 0) return -1;
    int fd = -1;
    if (is_private(folder, S_IFDIR)) {
        fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && !is_private(fd, S_IFREG)) {
            close(fd);
            fd = -1;
        }
    }
    close(folder);
    return fd;
}

/* Loads the stored token into `token` (64 bytes); 1, or 0 on any failure. The caller wipes it. */
static int load_token(const char* path, int32_t path_length, unsigned char* token) {
    if (!path || path_length < 1 || path_length > max_path_length) return 0;
    char* token_path = malloc((size_t)path_length + 1);
    if (!token_path) return 0;
    memcpy(token_path, path, (size_t)path_length);
    token_path[path_length] = '\0';
    int ok = 0;
    const int fd = strlen(token_path) == (size_t)path_length ? open_private_token_file(token_path) : -1;
    if (fd >= 0) {
        unsigned char file[max_token_file];
        const long size = read_small_file(fd, file, sizeof file);
        close(fd);
        if (size > 0) {
            size_t begin = 0, end = (size_t)size;
            while (begin < end && is_space(file[begin])) ++begin;
            while (end > begin && is_space(file[end - 1])) --end;
            if (is_lower_hex_token(file + begin, end - begin)) {
                memcpy(token, file + begin, token_length);
                ok = 1;
            }
        }
        OPENSSL_cleanse(file, sizeof file);
    }
    free(token_path);
    if (!ok) OPENSSL_cleanse(token, token_length);
    return ok;
}

static int is_lower_hex_token(const unsigned char* text, size_t length) {
    if (length != token_length) return 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    }
    return 1;
}

int32_t vantorel_bridge_read_session_token(const char* path, int32_t path_length, char* out, int32_t capacity) {
    if (!out || capacity < token_length) return -1;
    unsigned char token[token_length];
    if (!load_token(path, path_length, token)) return -1;
    memcpy(out, token, token_length);
    if (capacity > token_length) out[token_length] = '\0';
    OPENSSL_cleanse(token, sizeof token);
    return token_length;
}

int32_t vantorel_bridge_verify_session_token(const char* path, int32_t path_length, const char* candidate,
                                             int32_t candidate_length) {
    if (!candidate || candidate_length < 1 || candidate_length > max_candidate_length) return 0;
    if (!is_lower_hex_token((const unsigned char*)candidate, (size_t)candidate_length)) return 0;
    unsigned char token[token_length];
    if (!load_token(path, path_length, token)) return 0;
    /* All 64 bytes are compared, whatever differs first. */
    const int equal = CRYPTO_memcmp(token, candidate, token_length) == 0;
    OPENSSL_cleanse(token, sizeof token);
    return equal ? 1 : 0;
}

int32_t vantorel_bridge_hmac_sha256(const char* path, int32_t path_length, const uint8_t* data, int32_t data_length,
                                    char* out, int32_t capacity) {
    if (!data || data_length < 1 || data_length > max_hmac_data || !out || capacity < token_length) return -1;
    unsigned char token[token_length];
    if (!load_token(path, path_length, token)) return -1;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_length = 0;
    const unsigned char* result = HMAC(EVP_sha256(), token, token_length, data, (size_t)data_length, mac, &mac_length);
    OPENSSL_cleanse(token, sizeof token);
    if (!result || mac_length != 32) return -1;
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < 32; ++i) {
        out[2 * i] = digits[mac[i] >> 4];
        out[2 * i + 1] = digits[mac[i] & 0x0F];
    }
    if (capacity > token_length) out[token_length] = '\0';
    OPENSSL_cleanse(mac, sizeof mac);
    return token_length;
}
