/*
 * lumbravexion_tessel: the compute core of a sensor-data transport stack.
 *
 * This header is the contract of the library's C interface. It compiles as
 * C99 and as C++.
 *
 * RESULT RULE of byte-reply functions (marked "byte-reply" below)
 *   A byte-reply function writes its reply into a buffer the caller owns,
 *   given as `out` (may be NULL) and `out_cap` (its size in bytes), and
 *   returns a signed 32-bit result:
 *     n > 0   the reply was copied to the start of `out`; n is its length.
 *             No NUL byte follows it; bytes of `out` past the reply are left
 *             as they were. An error reply (a JSON text naming the error)
 *             is a reply like any other.
 *     n < 0   `out` was NULL or smaller than the reply; nothing was written
 *             and -n is the reply's length. The work behind the reply was
 *             done all the same (stateful calls changed their state), and
 *             the reply is not kept: calling again does the work again.
 *             A packet or frame that did not reach the host was never
 *             sent, though: after such a reply from a sending call
 *             (lx_fusion_run_json_v1, lx_fusion_relay_json_v1,
 *             lx_pipeline_batch_v1, lx_fusion_state_apply_v1) the next
 *             packet of each of the source's templates is full.
 *     0       there is no reply: bad arguments (a NULL `in`, an `in_len`
 *             of 0 or of 2^31 or more, an unknown handle), a failure
 *             without an error text, or a reply of 2^31 bytes or more.
 *             Nothing of a request of 2^31 bytes or more is read. A reply
 *             of 2^31 bytes or more comes after the work, as for n < 0;
 *             every other 0 leaves all state as it was unless the
 *             function says otherwise.
 *   Functions marked "stateful" change state the next calls see. A host
 *   that calls one twice to learn the size of a reply makes a second call:
 *   a second reading sent (a full packet, as the first one never went
 *   out, which may be longer than the size learned) or a second packet
 *   applied. It better gives `out` the bound the function states, or room
 *   enough where no bound follows from the request. The other byte-reply
 *   functions may be called with a NULL `out` first to learn the size.
 *
 * LIFETIMES
 *   No function keeps a pointer it was given after it returns, and no
 *   function returns memory the caller must free. Handles are plain
 *   integers: 0 never names an object, a handle is never reused, and a
 *   freed handle makes every later call with it give its failure value.
 *
 * THREADS
 *   Every function may be called from any number of threads at once. The
 *   library starts no threads and has no initialisation or shutdown call.
 *   Calls on one fusion state are serialised, and so are calls on one
 *   source of a context (a batch call counts as a call on every source its
 *   facts name); calls on different sources of one context run in
 *   parallel.
 *
 * MEMORY KEPT PER THREAD
 *   Each thread that calls the library keeps buffers for reuse by its next
 *   calls, until the thread ends: JSON readers, signature, frame, packet
 *   and reply buffers, each sized for at most 64 KiB of text (a call that
 *   needed more gives the excess back before it returns), spare list
 *   storage of at most 64 KiB per element type, the fact objects made
 *   last for up to eight templates (from readings of at most 4 KiB), and
 *   a few fixed-size records. A thread also holds the context of its last
 *   lx_fusion_run_json_v1, lx_fusion_relay_json_v1 or
 *   lx_fusion_decompress_json_v1 call until its next such call: a context dropped from the cache meanwhile is
 *   freed only then, or when the thread ends.
 *
 * FAULTS
 *   No function ends the process when memory runs out. A call that runs
 *   out part-way returns its failure value: the JSON fusion calls reply
 *   {"error":"out_of_memory"} (25 bytes), the other byte-reply functions
 *   and the seed call give 0, create calls give handle 0. Such a call
 *   leaves no half-made change behind: a source it was working on is
 *   forgotten (its templates dropped, as if never met), so a sender sends
 *   that source's next readings whole, and a receiver refuses its
 *   heartbeats and differences until full packets teach it again (as after
 *   a lost packet, a difference the failed call did not apply is lost).
 *   Locks are released and handles stay valid. Internal faults (a broken
 *   invariant) still end the process.
 *
 * All multi-byte integers in binary records and packets are unsigned and
 * big-endian.
 */
#ifndef LUMBRAVEXION_TESSEL_H
#define LUMBRAVEXION_TESSEL_H

#include <stddef.h>
#include <stdint.h>

/* C++ callers see that no function here throws. */
#ifndef LX_NOEXCEPT
#ifdef __cplusplus
#define LX_NOEXCEPT noexcept
#else
#define LX_NOEXCEPT
#endif
#endif

/*
 * The version of the library this header belongs to, for checks at compile
 * time; lx_tessel_version gives the one a host runs with. The build takes
 * its version from these lines.
 */
#define LX_VERSION_MAJOR 1
#define LX_VERSION_MINOR 2
#define LX_VERSION_PATCH 0
#define LX_VERSION_STRINGIFY_(x) #x
#define LX_VERSION_TEXT_(a, b, c) \
  LX_VERSION_STRINGIFY_(a) "." LX_VERSION_STRINGIFY_(b) "." LX_VERSION_STRINGIFY_(c)
/* "1.2.0" */
#define LX_VERSION_TEXT LX_VERSION_TEXT_(LX_VERSION_MAJOR, LX_VERSION_MINOR, LX_VERSION_PATCH)

/* ---- Limits ----------------------------------------------------------------
 * The bounds the functions below state, for hosts that size buffers or
 * check their input before a call. Plain constants: they are not exported.
 *   LX_PACKET_MIN_LEN       5: no packet is shorter; lx_parse_header_min
 *                           and the receiving calls refuse shorter ones.
 *   LX_PACKET_HEADER_LEN(r) 4 * r + 12: the bytes a packet with route
 *                           count r needs at least.
 *   LX_PACKET_META_SLOTS    9: the slots lx_parse_header_min writes.
 *   LX_REPEAT_MAX           16: the largest "repeat" of a sending request.
 *   LX_DIFF_MAX_POSITIONS   128: a difference carries changes of the first
 *                           128 values of a template only; any change in a
 *                           template of more values is sent whole.
 *   LX_DIFF_MASK_MAX_LEN    16: the longest change mask of a difference,
 *                           ceil(n / 8) bytes for n values, 16 above 128.
 *   LX_DIFF_VALUE_MAX_LEN   255: a changed value longer than this is sent
 *                           in a full packet.
 */
#define LX_PACKET_MIN_LEN 5
#define LX_PACKET_HEADER_LEN(route_count) (4 * (route_count) + 12)
#define LX_PACKET_META_SLOTS 9
#define LX_REPEAT_MAX 16
#define LX_DIFF_MAX_POSITIONS 128
#define LX_DIFF_MASK_MAX_LEN 16
#define LX_DIFF_VALUE_MAX_LEN 255

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Information and placeholders -------------------------------------- */

/*
 * Writes the text "lumbravexion_tessel/" LX_VERSION_TEXT (for this
 * version "lumbravexion_tessel/1.2.0") followed by one NUL byte (26 bytes)
 * to `out`. Returns 1 when written, 0 (nothing written) when
 * `out` is NULL or `out_cap` is below 26. Not a byte-reply function: the
 * result is a success flag.
 */
int32_t lx_tessel_version(char *out, size_t out_cap) LX_NOEXCEPT;

/*
 * Byte-reply with the fixed text "{}" (2 bytes), whatever `in` and
 * `in_len` are: neither is looked at, so `in` may be NULL. Its only
 * results are 2 and, for a NULL `out` or an `out_cap` below 2, -2. No
 * state.
 */
int32_t lx_standardize_json_v1(const uint8_t *in, size_t in_len,
                               uint8_t *out, size_t out_cap) LX_NOEXCEPT;

/*
 * Reserved names of a larger node and transport interface. Each is a
 * byte-reply with the fixed JSON text
 *   {"ok":false,"error":"<function name>_not_implemented"}
 * whatever `in` and `in_len` are (neither is looked at, so `in` may be
 * NULL). A positive result is not success: look at the reply's "ok"
 * member. The only other result is the negated length, for a NULL `out`
 * or one too small. No state.
 */
int32_t lx_handshake_negotiate_v1(const uint8_t *in, size_t in_len,
                                  uint8_t *out, size_t out_cap) LX_NOEXCEPT;
int32_t lx_node_dispatch_json_v1(const uint8_t *in, size_t in_len,
                                 uint8_t *out, size_t out_cap) LX_NOEXCEPT;
int32_t lx_node_ensure_id_json_v1(const uint8_t *in, size_t in_len,
                                  uint8_t *out, size_t out_cap) LX_NOEXCEPT;
int32_t lx_node_transmit_json_v1(const uint8_t *in, size_t in_len,
                                 uint8_t *out, size_t out_cap) LX_NOEXCEPT;
int32_t lx_transporter_listen_v1(const uint8_t *in, size_t in_len,
                                 uint8_t *out, size_t out_cap) LX_NOEXCEPT;
int32_t lx_transporter_send_v1(const uint8_t *in, size_t in_len,
                               uint8_t *out, size_t out_cap) LX_NOEXCEPT;

/* ---- JSON fusion calls ---------------------------------------------------
 * Fusion state for these calls lives in contexts named by the request's
 * ctx_id (0 and 1 name the same one; any other number its own), created
 * empty by the first call that needs them. A context holds, per source
 * id, the templates it sent and received. Each call that looks up a
 * context first drops those idle for more than an hour, with their
 * templates; at 2048 contexts a new one evicts the least recently used.
 * A context some call is working on is neither dropped nor evicted until
 * a later call finds it free; meanwhile the cache may hold more.
 * Request members not named below are ignored; integers are written
 * without fraction or exponent.
 *
 * ORDER
 *   Packets of one source must reach a receiver in the order they were
 *   made, which is the order in which the sending calls ran on that
 *   source of their context. Out of order, a difference can leave the
 *   receiver with wrong values and no error. A host that sends one source
 *   from several threads must order those calls itself.
 *
 * REGISTRY FILES
 *   With a registry_root, each source's templates are also kept in the
 *   file ROOT/AB/CD/AID.json, where ABCD are the first four digits of the
 *   source id written with ten digits (source 7: ROOT/00/00/7.json). A
 *   relative root is resolved against the process's current working
 *   directory at the time of each read or write. A context reads a
 *   source's file when it does not hold the source yet, and not again
 *   while it holds it, whatever root later calls name; each call below
 *   says when it saves. A save writes all of the source's templates the
 *   context holds to a new file beside the old one (".AID.json.tmp.PID.N")
 *   and renames it over that, so readers never see part of a file. Missing
 *   directories are made with mode 0700 and the new file with mode 0600
 *   (the umask may take more away), as a file holds its source's last
 *   values; the file takes that mode again at every save. The root is
 *   none when it is null, empty or holds a NUL byte.
 *   What the library assumes of a root: the root and every directory
 *   above it can be changed only by users the host trusts (the library
 *   follows links there: the root is the caller's to choose, and the
 *   library checks neither its owner nor its mode). Below the root it
 *   trusts nothing: the folders AB and CD are opened one at a time, CD
 *   from AB's descriptor, and never followed when they are links, and
 *   a source's file is read only when it is a regular file, not a link, of
 *   at most 64 MiB (67108864 bytes); a FIFO or device is never opened. A
 *   save never goes through a linked folder (it fails, saying so: "folder
 *   00: a symbolic link, not followed"); its temporary file is made new,
 *   never through a link, and the rename replaces whatever had the file's
 *   name. Still, anyone who can write inside a root can put a registry
 *   file of their own there, which a context that does not hold the source
 *   yet reads as its templates: a shared root is shared trust.
 *   A file that is missing, cannot be read, is no regular file, is a link,
 *   is larger than 64 MiB or is not a registry file counts as absent (the
 *   next save replaces it), and a template whose values do not decode is
 *   read without them. A save that fails leaves the
 *   old file as it was, though directories it made stay, and a process that
 *   ends during a save (or a power cut) may leave its ".tmp" file behind;
 *   the first save of the source in a later process removes it, as it
 *   removes such files of processes that no longer run. The context
 *   remembers a failed save: the next call that touches the source (any of
 *   the calls below, a heartbeat or a packet that changes nothing
 *   included) saves the source's whole state again, and so on until a save
 *   succeeds.
 *   Unless a request asks otherwise, saves are not flushed to the disk and
 *   a failed one is not reported: the reply is what it would have been. The
 *   request member registry_sync (object form only) asks for checked saves:
 *     registry_sync  true or false. Present: a save the call makes that
 *                    fails answers
 *                    {"error":"registry_save_failed","reason":"STEP: WHY"}
 *                    (at most 34 bytes more than the request, as every
 *                    error reply; WHY the system's description, printable
 *                    ASCII, cut to 56 bytes) in place of the reply; the
 *                    call's other changes stay made. true: besides, each
 *                    save is durable: the new file's data is flushed before
 *                    the rename and its directory after it (and the entries
 *                    of directories the save made), so that once the call
 *                    answers, a power cut leaves the new file.
 *   The first durable save of a source in a process also flushes the
 *   entries that lead to the file's directory (the root's in its parent
 *   and the two directory levels), which saves that were not durable may
 *   have made without a flush.
 *   A root that holds a regular file (not a link) named ".registry-sync"
 *   makes every save below it durable and checked, whatever the request
 *   says; it is how the batch
 *   call, whose request has no room for the member, asks for it. Durable
 *   saves cost a flush each: see docs/durability.md.
 *   A save that is not durable adds the member "unsynced_boot" (the
 *   kernel's boot id, /proc/sys/kernel/random/boot_id) as the file's last;
 *   readers of the file skip it. A power cut or a system crash can leave
 *   such a file older than its last save, or cut short; a process crash
 *   cannot. So a file marked with another boot than the running one (or
 *   any marked file when the boot id cannot be read) is not loaded: the
 *   context holds the source without templates, and a heartbeat or
 *   difference of a template it has not learned since from a full packet
 *   gives fusion_receive_apply_failed with a reason (see
 *   lx_fusion_decompress_json_v1). A save that is not durable over a file
 *   without the mark (a durable save's, or one from an older version) is
 *   flushed all the same, once, so that a power cut cannot bring that
 *   file back in its place.
 *   A context trusts a source's file only when it is byte for byte what
 *   that context (its ctx_id) last saved at that path, and the context
 *   sent nothing since from another state: not from another root's file,
 *   nor without a root, nor after a failed save. After reading any other
 *   file (one another context or process wrote, or put back, or that a
 *   power cut or a failed save left older) the first packet of each of the
 *   source's templates is full, whatever repeat says, as the file may hold
 *   values the context's receivers never got. So is the next packet of
 *   each template after a failed checked save, whose packet was never
 *   handed out. A context evicted from the cache and made anew trusts its
 *   own last save and sends as before.
 *   A receiving call whose save fails leaves no file a later holder would
 *   trust: it removes the source's file (flushing the removal where the
 *   file had no unsynced mark) and the context forgets the source, whose
 *   templates must then come again in full packets. If even the removal
 *   fails, the reply is registry_save_failed with the removal's reason,
 *   with or without registry_sync.
 *   Contexts do not share files: two contexts (in one process or in
 *   several) with the same root each save a source's file with their own
 *   templates, the last writer wins, and neither reads the other's
 *   changes once it holds the source; one that reads the other's file
 *   sends each template whole first.
 */

/*
 * Byte-reply, stateful: sends one reading. Request (JSON object, or an
 * array of the values in this order, at least the first two):
 *   ctx_id         unsigned integer, default 0
 *   raw_input      string, required: "[aid;]device.TOKEN|key>v:u|..."
 *                  where TOKEN is 8 characters of unpadded base64url
 *   strategy       string: "full" or "full_packet" (ASCII letters in any
 *                  case) forces a full packet; any other text does nothing
 *   src_aid        unsigned 32-bit integer or null: the source id. Without
 *                  it the source is the text before raw_input's first ';'
 *                  read as a decimal number up to 4294967295 (Unicode white
 *                  space around it and one leading '+' allowed), and 0 when
 *                  there is no ';' or that text is not such a number.
 *   registry_root  string or null
 * and, in the object form only, loss tolerance for links that lose packets:
 *   repeat         unsigned integer 1 to 16, default 1: a difference also
 *                  carries the values that changed in the template's last
 *                  repeat - 1 packets, a heartbeat is sent only when nothing
 *                  changed in its last repeat packets, and the first repeat
 *                  packets of a template are full (also after the context
 *                  loaded it from a registry file). A receiver that gets at
 *                  least one of every repeat consecutive packets of a
 *                  template rebuilds every reading exactly; one that gets
 *                  none of a new template's first repeat packets fails to
 *                  apply the later ones (unless the template took over the id
 *                  of one the receiver still holds: see below).
 *   refresh        unsigned integer, default 0: every refresh-th packet of a
 *                  template is full; 0 never.
 *   registry_sync  true or false: checked, and with true durable, registry
 *                  saves (see REGISTRY FILES).
 * Both apply to this call; each template's send history is kept whatever
 * they are, so they may change from call to call. With the defaults the
 * packets are exactly those of a request without them.
 * Reply: the fusion packet's bytes (not JSON): a full packet the first
 * time a template is sent, when forced, or when a change cannot travel in
 * a difference (any change in a template of more than 128 values, a
 * changed value over 255 bytes); else a difference with the changed
 * values, or a heartbeat. The reply is at
 * most in_len + 16 bytes and an error reply at most 34: a buffer of
 * in_len + 34 bytes always holds it. Errors:
 *   {"error":"invalid_json"}           the request is not strict JSON
 *       (UTF-8, nothing after the value, nesting at most 127 levels) or
 *       not such a record: a member of another type or out of its range,
 *       a member named twice, an array of fewer than 2 or more than 5
 *       values, repeat, refresh or registry_sync in the array form
 *   {"error":"auto_decompose_failed"}  raw_input, after everything up to
 *       its first ';', has no '|' or no '.' before its first '|', or
 *       holds text a receiver would take for a placeholder: the byte 0x01
 *       outside the values, or "{TS}" in the device part
 *   {"error":"out_of_memory"}          memory ran out (see FAULTS)
 * and 0 for a token that is not 8 base64url characters. After any of these
 * but out_of_memory nothing has changed and no context was created or
 * used. With
 * registry_sync, a failed save answers registry_save_failed (see REGISTRY
 * FILES): the context has advanced, and each of the source's templates
 * sends its next packet full. A source has
 * 232 template ids of its own (24 to 255); once they are used, a new
 * template takes over the id of the source's least recently sent one, and
 * its full packet replaces that template at every receiver (a receiver
 * that lost all of those full packets still holds the old template under
 * that id). With a registry root, the source's file is read before the
 * reading is encoded (when the context does not hold the source) and
 * saved after a packet that brings a new template or changed values, not
 * after a heartbeat or a full packet that changed nothing (unless the last
 * save failed). The context's state advances even when the reply does
 * not fit in `out` (or `out` is NULL), but as that packet never went out
 * the next packet of each of the source's templates is full: calling again
 * with the same reading gives a packet every receiver rebuilds exactly.
 */
int32_t lx_fusion_run_json_v1(const uint8_t *in, size_t in_len, uint8_t *out,
                              size_t out_cap) LX_NOEXCEPT;

/* Exactly lx_fusion_run_json_v1 (called through its exported name). */
int32_t lx_fusion_relay_json_v1(const uint8_t *in, size_t in_len, uint8_t *out,
                                size_t out_cap) LX_NOEXCEPT;

/*
 * Byte-reply, stateful: receives one packet. Request (JSON object, or an
 * array of the values in this order, at least the first two):
 *   ctx_id         unsigned integer, default 0
 *   packet_b64     string, required: the packet in padded standard base64
 *                  (exact padding, unused bits zero, no white space)
 *   registry_root  string or null
 * and, in the object form only:
 *   registry_sync  true or false: checked, and with true durable, registry
 *                  saves (see REGISTRY FILES).
 *   max_reading_len  unsigned integer: the longest reading, in bytes, one
 *                  packet may produce (a full packet's body after its
 *                  "aid;" prefix, or the reading a heartbeat or difference
 *                  rebuilds). A packet whose reading is longer is applied
 *                  as without the member (the context keeps step with the
 *                  sender, so later readings that fit come back right),
 *                  and answered {"error":"reading_too_large"} (29 bytes) in
 *                  place of the reading. Absent: no bound. A heartbeat of
 *                  16 bytes rebuilds its template's whole reading, as
 *                  often as a publisher sends it: a receiver of packets it
 *                  does not fully trust sets this.
 * Reply: the reading's fact object (keys "id", "s", "t_raw", "s<n>_id",
 * "s<n>_s", "s<n>_u", "s<n>_v", "geohash", "url", "msg", whichever the
 * reading has) plus "__packet_meta__": {"base_cmd","cmd","crc16_ok",
 * "secure","source_aid","tid","timestamp_raw"}; compact, members in
 * ascending byte order. The reading of a heartbeat comes from the
 * template the context holds, so no bound on the reply follows from the
 * request: give `out` room for the fact object of the largest reading
 * the sources send.
 * Errors, checked in this order:
 *   {"error":"invalid_json"}           the request is not strict JSON or
 *       not such a record (as for lx_fusion_run_json_v1; an array of 2
 *       or 3 values, registry_sync not in it)
 *   {"error":"invalid_packet_b64"}     packet_b64 is not such base64
 *   {"error":"Packet too short"}       the packet has fewer than 5 bytes
 *   {"error":"Incomplete Binary Header"}  fewer than 4 * route count + 12
 *       bytes
 *   {"__packet_meta__":{...},"error":"CRC16 mismatch"}  the last two bytes
 *       are not the CRC-16 of the rest
 *   {"error":"unknown_command"}        the command is none of 63, 127, 170
 *       or their secure variants, which are handled as the plain ones
 *   {"error":"fusion_receive_apply_failed"}  see below
 *   {"error":"fusion_receive_apply_failed","reason":"registry file saved
 *       without sync before a system restart; awaiting a full packet"}
 *       (one line) the same, for a template unknown because the source's
 *       file was saved without a flush under an earlier boot and so was
 *       not loaded (see REGISTRY FILES)
 *   {"error":"registry_save_failed","reason":"..."}  with registry_sync,
 *       a save failed: the packet was applied, but the file was removed
 *       and the context forgot the source; with or without registry_sync,
 *       the removal failed too (the reason is the removal's)
 *   {"error":"reading_too_large"}      see max_reading_len: the packet was
 *       applied all the same
 *   {"error":"out_of_memory"}          memory ran out (see FAULTS)
 * Up to the checksum error nothing has changed and no context was created
 * or used. Nor was one for unknown_command, for a full packet whose body
 * is not UTF-8 (fusion_receive_apply_failed), or for a full packet whose
 * reading no sender could make (below): these are answered before any
 * context is taken. Any other call creates or uses its context, even
 * when it then fails.
 * The packet's source is the last entry of its route (0 without one).
 * A full packet's body is the reading, after an optional "aid;" prefix.
 * A body that is not UTF-8 gives fusion_receive_apply_failed and changes
 * no template. A reading that lx_fusion_run_json_v1 would send (a '|'
 * and a '.' before it, no "{TS}" before that '.', no 0x01 byte outside
 * its values, and a timestamp token of 8 base64url characters) teaches
 * the context its template under the packet's template id (replacing
 * whatever that id held), after reading the source's registry file when
 * the context does not hold the source, and then saves the file; any
 * other reading is still replied, but teaches nothing and touches no
 * context and no file, so later heartbeats and differences for it fail.
 * A heartbeat or difference needs the template in the context, or in the
 * source's registry file, read when the context does not hold the source.
 * It gives fusion_receive_apply_failed for an unknown source or template,
 * a template whose values the registry file did not give, a difference
 * whose mask or entries run past the body's end, a template whose reading
 * cannot be rebuilt (no "{TS}" in its signature, or not exactly one 0x01
 * byte per value), or a rebuilt reading that is not UTF-8. Nothing changes
 * then, except that a difference read whole stays applied. The source's
 * file is saved after every difference whose reading was rebuilt, UTF-8
 * or not, and after any packet applied while a failed save is pending. Bytes after a difference's last entry, mask bits past the
 * template's values, and a heartbeat's body are ignored. Packets of a
 * source must come in the order they were made (see ORDER).
 */
int32_t lx_fusion_decompress_json_v1(const uint8_t *in, size_t in_len, uint8_t *out,
                                     size_t out_cap) LX_NOEXCEPT;

/* ---- Fact compressor -------------------------------------------------------
 * Compressors turn standardized facts into compact text. They are
 * immutable; handles start at 1 and are never reused, and a compressor
 * lives until its handle is freed and the last call using it returns.
 */

/*
 * A compressor from a configuration blob (big-endian): precision (4, 0 to
 * 18: decimal places kept), ts_seconds_to_ms (1: non-zero converts
 * timestamps below 1e11 from seconds), unit count (4) and that many pairs
 * of texts (name, code), state count (4) and pairs likewise. A text is a
 * 4-byte length and UTF-8 bytes. Names match in any case of their ASCII
 * letters; of two names that differ only so, the later pair wins.
 * Returns the handle, never 0 on success. 0, using up no handle, for a
 * NULL `in`, an `in_len` of 4 or less or of 2^31 or more, a precision
 * above 18, a blob that ends before its last field or has bytes after it,
 * a name or code that is not UTF-8, or a code that receivers would not
 * read back as written: a unit code holding a byte the unit field may not
 * hold, a state code holding one the device state may not hold (see
 * lx_compress_fact_v1).
 */
uint64_t lx_compressor_create_v1(const uint8_t *in, size_t in_len) LX_NOEXCEPT;

/* 1 when the handle was removed, 0 for 0 or an unknown handle. */
int32_t lx_compressor_free_v1(uint64_t handle) LX_NOEXCEPT;

/*
 * Byte-reply: the compact text of a fact record: id (text), device_state
 * (text), timestamp (f64), sensor count (4), per sensor sensor_id, state
 * (texts), value (f64), unit (text), then geohash, url, msg as optional
 * texts (length 0xFFFFFFFF: absent). Floats are IEEE 754 binary64,
 * big-endian. 0 for handle 0 or an unknown handle, a NULL `in`, an
 * `in_len` of 0 or of 2^31 or more, a record that ends before its last
 * field or has bytes after it, a text that is not UTF-8, or a text that
 * receivers would read back differently. Compact text is not escaped, so
 * each text field, as written (states and units after their codes), may
 * not hold the bytes that end it or that fusion reads as placeholders:
 *   every field: '|' (ends an item), '@' (begins the message), ';' (ends
 *       a source prefix), the byte 0x01 (a value slot), except the sensor
 *       state and unit field, which travel inside a value, where 0x01 is
 *       text like any other
 *   id, device state: also '.' and the text "{TS}"
 *   sensor id: also '>', and it may not begin with '#' or '&'
 *   sensor state: also '.'
 *   unit field, geohash: nothing more ('.', ':', '>', '#', '&' are read
 *       back as written); a unit name cut inside a character is refused
 *   url: must begin with "https://" (receivers put it before every URL)
 *   msg: anything (it travels in base64url)
 * Numbers are never refused; they follow fixed rules that lose what does
 * not fit: a value times 10^precision is rounded (ties within 1e-12 to
 * even), 0 when not finite, clamped to a signed 64-bit integer (whose
 * lowest value receivers read as 0); receivers divide by 10^4 whatever
 * the precision; a timestamp (times 1000 when ts_seconds_to_ms is on and
 * it is below 1e11) is truncated, negative and NaN give 0, and its low 48
 * bits are kept. No state: the codes of the compressor decide the
 * reply's length, which a call with a NULL `out` gives.
 */
int32_t lx_compress_fact_v1(uint64_t handle, const uint8_t *in, size_t in_len, uint8_t *out,
                            size_t out_cap) LX_NOEXCEPT;

/*
 * Byte-reply, stateful: compresses and sends many facts on one context,
 * which is held for the whole batch. Request: compressor handle (8),
 * ctx_id (8), item count N (4), root length R (4), registry root (R bytes;
 * none when empty or not UTF-8), then N items: aid (4), force_full (1),
 * fact length (4), fact record. 0, with nothing changed and no context
 * created or used, for a NULL `in`, an `in_len` below 24 or of 2^31 or
 * more, a root that runs past the request's end, or compressor handle 0
 * or an unknown one. Reply: N (4), then per item a 4-byte length and that
 * many packet bytes, length 0 for an item that produced no packet. An item
 * cut short by the end of the request gets an empty entry and ends the
 * reply, which then holds fewer than N entries; bytes after the N-th item
 * are ignored. Items are sent in order as lx_fusion_run_json_v1 sends
 * readings without loss options, registry reads and saves included, with
 * the item's aid as src_aid, force_full non-zero as strategy "full", and
 * a full packet's body being the aid in decimal, ';' and the compact
 * text, which is also the template the sender keeps (split as the
 * receiver splits that body). An item whose fact lx_compress_fact_v1
 * refuses, or whose compact text is not UTF-8 or would be refused by that
 * call, gets an empty entry and changes nothing; the batch goes on. The reply is at most 4 + the sum over the items of
 * 31 + L bytes, L being the length lx_compress_fact_v1 gives for the
 * item's fact with the same compressor (0 when it gives 0). Saves are
 * checked and durable when the root holds ".registry-sync" (see REGISTRY
 * FILES): an item whose save fails then gets an empty entry, and each of
 * the source's templates sends its next packet full; otherwise a failed
 * save shows in no entry. A reply that does not fit in `out` (or a NULL
 * `out`) sent none of its packets: the next packet of each template of
 * every source the batch names is full.
 */
int32_t lx_pipeline_batch_v1(const uint8_t *in, size_t in_len, uint8_t *out,
                             size_t out_cap) LX_NOEXCEPT;

/* ---- Decomposition ------------------------------------------------------- */

/*
 * Byte-reply: how the library splits a reading (an optional "aid;" prefix,
 * a head "device.token", then '|'-separated segments whose "key>first:second"
 * form carries two values). The record, all integers 32-bit big-endian:
 *   ts_len T, sig_len S, value_count N, T token bytes, S signature bytes
 *   (each value position is the byte 0x01, the token is "{TS}"), then N
 *   times value_len L and L bytes.
 * 0 for a NULL `in`, an `in_len` of 0 or of 2^31 or more, invalid UTF-8,
 * or a reading (after everything up to its first ';') without '|' or
 * whose head has no '.'. The token and placeholder-like text are not
 * checked, unlike in the sending calls. No state.
 */
int32_t lx_auto_decompose_input(const uint8_t *in, size_t in_len, uint8_t *out,
                                size_t out_cap) LX_NOEXCEPT;

/* ---- Fusion packets ------------------------------------------------------ */

/*
 * Reads the fixed header of a fusion packet into nine 64-bit slots:
 *   0 cmd, 1 base_cmd (plain code), 2 secure (0/1), 3 route_count,
 *   4 tid_offset, 5 source_aid (last route entry, 0 without route),
 *   6 tid, 7 timestamp_raw (48-bit), 8 crc16_ok (0/1).
 * Returns 1 when all nine were written; 0 (nothing written) for a NULL
 * `data` or `out`, `out_slots` below 9, `len` below 5 or below
 * 4 * route_count + 12. A bad checksum is not a failure (slot 8 is 0).
 * Allocates nothing; no state.
 */
int32_t lx_parse_header_min(const uint8_t *data, size_t len, uint64_t *out,
                            size_t out_slots) LX_NOEXCEPT;

/* ---- Fusion state handles --------------------------------------------------
 * A fusion state holds, per source id, the templates a host has sent or
 * received. Handles start at 1000000 and are never reused. A state lives
 * until its handle is freed and the last call working on it returns; calls
 * on one handle are serialised, calls on different handles run in
 * parallel. Records are big-endian and must end exactly after their last
 * field. None of these calls touches files. Frames of one source must be
 * applied at a receiver in the order they were made (see ORDER above).
 */

/*
 * A new, empty fusion state under a handle not used before. 0 only when
 * memory ran out (see FAULTS).
 */
uint64_t lx_fusion_state_create_v1(void) LX_NOEXCEPT;

/* 1 when the handle was removed, 0 for 0 or an unknown handle. */
int32_t lx_fusion_state_free_v1(uint64_t handle) LX_NOEXCEPT;

/*
 * Replaces one source's templates. Seed record: aid (4), template count
 * (4), then per template: tid (4), signature (4-byte length + bytes), value
 * count (4), values (4-byte length + bytes each). Of two templates with
 * one tid the later is kept. The next apply of a seeded template gives a
 * difference or heartbeat against the seeded values; new templates of
 * the source get ids from the highest seeded tid + 1 (from 1 when the
 * record holds no template). Returns 1 when applied. 0, and nothing
 * changes, for handle 0 or an unknown handle, a NULL `in`, an `in_len`
 * below 8 or of 2^31 or more, or a record that ends before its last field
 * or has bytes after it.
 */
int32_t lx_fusion_state_seed_v1(uint64_t handle, const uint8_t *in,
                                size_t in_len) LX_NOEXCEPT;

/*
 * Byte-reply, stateful: encodes a decomposed reading and replies with its
 * frame: cmd (1: 63 full, 127 heartbeat, 170 difference), tid (4), flags
 * (1: bit 0 new template, bit 1 values changed, bit 2 full), payload_len
 * (4), payload (the difference body, empty otherwise). Apply record: aid
 * (4), force_full (1), signature (4-byte length + bytes), value count (4),
 * values (4-byte length + bytes each). A new template, a forced one, and
 * changes a difference cannot carry (any change in a template of more
 * than 128 values, a changed value over 255 bytes) give full frames. The
 * reply is never
 * longer than the request: a buffer of in_len bytes always holds it.
 * 0, and nothing changes, for handle 0 or an unknown handle, a NULL `in`,
 * an `in_len` of 0 or of 2^31 or more, a record that ends before its last
 * field or has bytes after it, or a signature a receiver could not fill:
 * more 0x01 bytes than values, or a head (its text up to the first '|')
 * that holds "{TS}" more than once. A signature without "{TS}", or with
 * fewer 0x01 bytes than values, is accepted, but
 * lx_fusion_state_receive_apply_v1 cannot rebuild its readings. New
 * templates get ids from 24 up (after a seed, see there). Template ids
 * are 32-bit here: a host that puts frames into packets, whose id is one
 * byte, must itself map ids above 255 to ones that fit (and send the
 * template whole under its new id). The state changes even when the
 * reply does not fit in `out` (or `out` is NULL), but as that frame was
 * never sent the source's next frame of each template is full.
 */
int32_t lx_fusion_state_apply_v1(uint64_t handle, const uint8_t *in, size_t in_len,
                                 uint8_t *out, size_t out_cap) LX_NOEXCEPT;

/*
 * Byte-reply, stateful: applies a received heartbeat or difference and
 * replies with the rebuilt reading text. Receive record: aid (4), cmd (1:
 * 127 or 170), tid (4), timestamp text (4-byte length + bytes), payload
 * (4-byte length + bytes). A difference's payload is a mask of
 * ceil(n / 8) bytes for n values (16 bytes, for the first 128, when n is
 * above 128), bit k of the big-endian mask marking value k, then per
 * marked value a length byte and the value. The i-th 0x01 byte of the
 * template's signature takes the i-th value, the first "{TS}" the
 * timestamp text. The reply is the template's reading, so no bound on it
 * follows from the request; the record has no room for a largest reading,
 * so a host that wants one gives it as `out_cap`: a longer reading is then
 * not written (the negated length), a heartbeat changing nothing and a
 * difference staying applied. 0 for handle 0 or an unknown handle, a NULL
 * `in`, an `in_len` of 0 or of 2^31 or more, a record that ends before
 * its last field or has bytes after it, a source or template the state
 * does not hold, another cmd, a difference whose mask or entries run past
 * the payload's end, or a signature without "{TS}" or with not exactly
 * one 0x01 byte per value. Nothing changes then, except that a difference
 * read whole stays applied when the reading cannot be rebuilt. A
 * heartbeat's payload is not read; bytes after a difference's last entry
 * and mask bits past the template's values are ignored. A difference is
 * applied even when the reply does not fit in `out`.
 */
int32_t lx_fusion_state_receive_apply_v1(uint64_t handle, const uint8_t *in, size_t in_len,
                                         uint8_t *out, size_t out_cap) LX_NOEXCEPT;

/* ---- Checksums ------------------------------------------------------------
 * Most-significant-bit-first CRCs with a caller-chosen generator polynomial
 * (without its top term) and initial value; no reflection, no final XOR.
 * A NULL `data` or a `len` of 0 gives `init`. Pure functions.
 *   lx_crc8(d, n, 0x07, 0x00)          CRC-8/SMBUS, check value 0xF4
 *   lx_crc16_ccitt(d, n, 0x1021, 0xFFFF)  CRC-16/IBM-3740, check 0x29B1
 */

/* 8-bit CRC; only the low 8 bits of `poly` take part. */
uint8_t lx_crc8(const uint8_t *data, size_t len, uint16_t poly, uint8_t init) LX_NOEXCEPT;

/* 16-bit CRC. */
uint16_t lx_crc16_ccitt(const uint8_t *data, size_t len, uint16_t poly,
                        uint16_t init) LX_NOEXCEPT;

/* Second name of lx_crc16_ccitt: the same entry point. */
uint16_t lx_crc16_ccitt_pub(const uint8_t *data, size_t len, uint16_t poly,
                            uint16_t init) LX_NOEXCEPT;

/* ---- Base-62 integers -----------------------------------------------------
 * Alphabet "0-9a-zA-Z" (digit value = position), most significant digit
 * first, an optional leading '-'. Pure functions, no allocation.
 */

/*
 * Writes `number` as base-62 text followed by a NUL byte to `out`. Returns
 * 1 when written; 0 (buffer untouched) when `out` is NULL or `out_cap` is
 * too small for sign, digits and NUL. 13 bytes always suffice.
 */
int32_t lx_b62_encode_i64(int64_t number, char *out, size_t out_cap) LX_NOEXCEPT;

/*
 * Reads the NUL-terminated base-62 `text`. On success returns the value and
 * sets *ok_flag to 1; on failure (NULL or empty text, a lone "-", any byte
 * outside the alphabet after the optional '-') returns 0 and sets *ok_flag
 * to 0. `ok_flag` may be NULL. Leading zeros and "-0" are accepted. A
 * value past the 64-bit range is no failure: the digits' value is taken
 * modulo 2^64, as a two's-complement 64-bit integer, then negated for a
 * leading '-'.
 */
int64_t lx_b62_decode_i64(const char *text, int32_t *ok_flag) LX_NOEXCEPT;

/* ---- Command codes --------------------------------------------------------
 * Data commands: full 63, heartbeat 127, difference 170, and their secure
 * variants 64, 128, 171 (plain + 1). Every other byte is a non-data command
 * and is returned unchanged by the converters. Pure functions.
 */

/* 1 for the six data commands, else 0. */
uint8_t lx_cmd_is_data(uint8_t cmd) LX_NOEXCEPT;
/* The plain code of a secure variant; any other byte unchanged. */
uint8_t lx_cmd_normalize_data(uint8_t cmd) LX_NOEXCEPT;
/* The secure variant of a plain code; any other byte unchanged. */
uint8_t lx_cmd_secure_variant(uint8_t cmd) LX_NOEXCEPT;

/* ---- Payload masking and session keys ------------------------------------ */

/*
 * out[i] = in[i] ^ s ^ key[(s + i) % key_len] for i < len, where s is the
 * low 5 bits of `offset`. Applying it twice restores the input. `out` must
 * hold `len` bytes and may be the same buffer as `in` (other overlaps are
 * not supported). NULL `in` or `out`, or `len` 0: nothing happens. NULL
 * `key` or `key_len` 0: `in` is copied to `out` unchanged.
 */
void lx_xor_payload(const uint8_t *in, size_t len, const uint8_t *key,
                    size_t key_len, uint32_t offset, uint8_t *out) LX_NOEXCEPT;

/*
 * Writes to `out` (32 bytes) the SHA-256 digest of the unsigned decimal
 * text of factor_a * factor_b (wrapping modulo 2^64). NULL `out`: nothing
 * happens.
 */
void lx_derive_session_key(uint64_t factor_a, uint64_t factor_b,
                           uint8_t *out) LX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LUMBRAVEXION_TESSEL_H */
