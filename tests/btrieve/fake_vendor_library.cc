// A stand-in for the vendor's client library: exports BTRCALLID with C linkage and answers
// every call in a way the test can recognise.
#include <cstdint>
#include <cstring>

// On Windows with the system's calling convention and, in a 32-bit build, under the decorated
// name a DLL linked without a list of exports gives it (BTRCALLID@32).
#if defined(_WIN32)
#define FAKE_EXPORT __declspec(dllexport)
#define FAKE_CALL __stdcall
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#define FAKE_CALL
#endif

extern "C" FAKE_EXPORT int16_t FAKE_CALL BTRCALLID(uint16_t operation, void* pos_block,
                                                   void* data_buffer, uint32_t* data_length,
                                                   void* key_buffer, uint8_t key_length,
                                                   int8_t key_number, void* client_id) {
  // Echo what arrived: data buffer := "FAKE", position block byte 0 := key length, key
  // buffer byte 0 := key number, data length := 4; the status is operation + 100 + client
  // byte 15.
  std::memcpy(data_buffer, "FAKE", 4);
  *data_length = 4;
  static_cast<uint8_t*>(pos_block)[0] = key_length;
  static_cast<int8_t*>(key_buffer)[0] = key_number;
  return static_cast<int16_t>(operation + 100 + static_cast<uint8_t*>(client_id)[15]);
}
