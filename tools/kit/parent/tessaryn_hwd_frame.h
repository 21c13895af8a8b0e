/* tessaryn_hwd_frame.h: the frames of the link between tessaryn-hwd and the
 * program that starts it (its parent), for a parent written in C or C++.
 * Header-only, C99, no allocation, no I/O: the caller owns every buffer.
 *
 * The parent starts the agent with two pipes: the agent reads frames on its
 * descriptor 3 and writes frames on its descriptor 4. Every frame is
 *
 *   offset width  field
 *    0      4     total size: the whole frame in bytes (32 + event data)
 *    4      2     header size: always 8
 *    6      1     version: always 1
 *    7      1     reserved, written as 0
 *    8      8     sequence number: the sender's frame number, 1, 2, 3, ...
 *   16      8     reply sequence number: written as 0
 *   24      2     data type: 1 JSON text, 2 opaque bytes
 *   26      2     event number (THWD_EVENT_*)
 *   28      1     reply request: written as 0
 *   29      3     reserved, written as 0
 *   32      n     event data
 *
 * All integers are little-endian, whatever the machine's byte order. Every
 * event of the agent travels as JSON; an event without data carries
 * THWD_EMPTY_EVENT_DATA. See INTEGRATION.md beside this file for the events,
 * the records and the order to send them in.
 *
 * Bounds: the agent reads and discards (without handling) a frame whose
 * payload (everything after the first 8 bytes) exceeds 16 MiB, and drops
 * one without event data; thwd_encode refuses both. The agent's own frames
 * are a few dozen bytes; thwd_decode refuses any frame above
 * THWD_MAX_FRAME_SIZE, so a parent never needs a larger buffer.
 */
#ifndef TESSARYN_HWD_FRAME_H
#define TESSARYN_HWD_FRAME_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
/* Named casts in C++, so the header builds under -Wold-style-cast. */
#define THWD_CAST(type, value) static_cast<type>(value)
extern "C" {
#else
#define THWD_CAST(type, value) ((type)(value))
#endif

/* Sizes and constants of the frame. */
#define THWD_MESSAGE_HEADER_SIZE 8u /* total size, header size, version, reserved */
#define THWD_EVENT_HEADER_SIZE 24u  /* sequence numbers, data type, event, flags */
#define THWD_FRAME_HEADERS_SIZE 32u /* both headers: a frame is this + event data */
#define THWD_FRAME_VERSION 1u
/* Largest payload (event header + event data) the agent handles. */
#define THWD_MAX_PAYLOAD_SIZE (16u * 1024u * 1024u)
#define THWD_MAX_FRAME_SIZE (THWD_MESSAGE_HEADER_SIZE + THWD_MAX_PAYLOAD_SIZE)
#define THWD_MAX_DATA_SIZE (THWD_MAX_PAYLOAD_SIZE - THWD_EVENT_HEADER_SIZE)

/* Data types. */
#define THWD_DATA_TYPE_JSON 1u   /* event data is JSON text (every event of the agent) */
#define THWD_DATA_TYPE_OPAQUE 2u /* event data is bytes the agent ignores */

/* Event numbers. 1 travels both ways. */
#define THWD_EVENT_HEARTBEAT 1u    /* both ways; the agent sends one every 10 s */
#define THWD_EVENT_CHILD_START 2u  /* agent -> parent: the agent is up and reads its pipe */
#define THWD_EVENT_PARENT_QUIT 3u  /* parent -> agent: stop now (exit status 1, no answer) */
#define THWD_EVENT_CHILD_QUIT 4u   /* agent -> parent: goodbye (on SIGTERM or SIGINT) */
#define THWD_EVENT_USER_SESSION 5u /* parent -> agent: the signed-in user's session */
#define THWD_EVENT_COMPANY_INFO 7u /* parent -> agent: the company's settings and CAs */

/* The JSON event data of an event without data (17 bytes, no NUL). */
#define THWD_EMPTY_EVENT_DATA "{\"Placeholder\":0}"

/* Results. Errors are negative. */
enum thwd_status {
  THWD_OK = 0,
  THWD_NEED_MORE = 1,        /* decode: *needed bytes must be in the buffer */
  THWD_ERR_BUFFER = -1,      /* encode: the buffer holds fewer than *needed bytes */
  THWD_ERR_DATA_SIZE = -2,   /* encode: no event data, or more than THWD_MAX_DATA_SIZE */
  THWD_ERR_HEADER_SIZE = -3, /* decode: header size is not 8 */
  THWD_ERR_VERSION = -4,     /* decode: version is not 1 */
  THWD_ERR_TOTAL_SIZE = -5,  /* decode: total size below 32 or above THWD_MAX_FRAME_SIZE */
  THWD_ERR_NULL = -6         /* a pointer argument was NULL */
};

/* One decoded frame. `data` points into the buffer given to thwd_decode and
 * is valid as long as that buffer is; it is not NUL-terminated. */
struct thwd_frame {
  uint32_t total_size;
  uint16_t header_size;
  uint8_t version;
  uint64_t sequence_num;
  uint64_t sequence_num_reply;
  uint16_t data_type;
  uint16_t event_type;
  uint8_t reply_request;
  const uint8_t* data;
  size_t data_size;
};

static inline void thwd_put_le(uint8_t* p, uint64_t v, unsigned width) {
  unsigned i;
  for (i = 0; i < width; ++i) p[i] = THWD_CAST(uint8_t, v >> (8u * i));
}

static inline uint64_t thwd_get_le(const uint8_t* p, unsigned width) {
  uint64_t v = 0;
  unsigned i;
  for (i = 0; i < width; ++i) v |= THWD_CAST(uint64_t, p[i]) << (8u * i);
  return v;
}

/* Writes one frame into buf[0, cap): sequence number `seq`, `data_type`,
 * `event_type` and the `data_size` bytes at `data` (1 to THWD_MAX_DATA_SIZE).
 * *written (when not NULL) gets the frame's size, also on THWD_ERR_BUFFER,
 * so a caller can learn the size it needs. Nothing is written on an error. */
static inline int thwd_encode(uint8_t* buf, size_t cap, uint64_t seq, uint16_t data_type, uint16_t event_type,
                              const void* data, size_t data_size, size_t* written) {
  size_t total;
  if (written != NULL) *written = 0;
  if (data == NULL) return THWD_ERR_NULL;
  if (data_size == 0 || data_size > THWD_MAX_DATA_SIZE) return THWD_ERR_DATA_SIZE;
  total = THWD_FRAME_HEADERS_SIZE + data_size;
  if (written != NULL) *written = total;
  if (buf == NULL) return THWD_ERR_NULL;
  if (cap < total) return THWD_ERR_BUFFER;
  thwd_put_le(buf, total, 4);
  thwd_put_le(buf + 4, THWD_MESSAGE_HEADER_SIZE, 2);
  buf[6] = THWD_CAST(uint8_t, THWD_FRAME_VERSION);
  buf[7] = 0;
  thwd_put_le(buf + 8, seq, 8);
  thwd_put_le(buf + 16, 0, 8);
  thwd_put_le(buf + 24, data_type, 2);
  thwd_put_le(buf + 26, event_type, 2);
  memset(buf + 28, 0, 4);
  memcpy(buf + THWD_FRAME_HEADERS_SIZE, data, data_size);
  return THWD_OK;
}

/* Decodes the frame at the start of buf[0, len).
 *   THWD_OK: *out holds it; *needed is its size (the bytes it took).
 *   THWD_NEED_MORE: the buffer must hold *needed bytes first: 8 until the
 *     message header is in, then the frame's total size.
 *   an error: the header is not one the agent writes (*needed is 0). The
 *     stream cannot be resynchronised: stop reading it.
 * Reading a pipe: read 8 bytes, call this, read up to *needed, call again. */
static inline int thwd_decode(const uint8_t* buf, size_t len, struct thwd_frame* out, size_t* needed) {
  uint32_t total;
  uint16_t header_size;
  if (needed == NULL || out == NULL || (buf == NULL && len > 0)) return THWD_ERR_NULL;
  *needed = 0;
  if (len < THWD_MESSAGE_HEADER_SIZE) {
    *needed = THWD_MESSAGE_HEADER_SIZE;
    return THWD_NEED_MORE;
  }
  total = THWD_CAST(uint32_t, thwd_get_le(buf, 4));
  header_size = THWD_CAST(uint16_t, thwd_get_le(buf + 4, 2));
  if (header_size != THWD_MESSAGE_HEADER_SIZE) return THWD_ERR_HEADER_SIZE;
  if (buf[6] != THWD_FRAME_VERSION) return THWD_ERR_VERSION;
  if (total < THWD_FRAME_HEADERS_SIZE || total > THWD_MAX_FRAME_SIZE) return THWD_ERR_TOTAL_SIZE;
  *needed = total;
  if (len < total) return THWD_NEED_MORE;
  out->total_size = total;
  out->header_size = header_size;
  out->version = buf[6];
  out->sequence_num = thwd_get_le(buf + 8, 8);
  out->sequence_num_reply = thwd_get_le(buf + 16, 8);
  out->data_type = THWD_CAST(uint16_t, thwd_get_le(buf + 24, 2));
  out->event_type = THWD_CAST(uint16_t, thwd_get_le(buf + 26, 2));
  out->reply_request = buf[28];
  out->data = buf + THWD_FRAME_HEADERS_SIZE;
  out->data_size = total - THWD_FRAME_HEADERS_SIZE;
  return THWD_OK;
}

#ifdef __cplusplus
}
#endif

#endif /* TESSARYN_HWD_FRAME_H */
