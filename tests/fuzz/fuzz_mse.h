// The initiator's side of the key exchange for fuzz targets that play an honest peer: a fixed
// private value, the shared secret once the other public value is known, req1 and req2 XOR req3,
// our outgoing keystream (keyA) and the search for the other side's verification constant (keyB).
#pragma once
#include <cstdint>
#include <string>

#include "corelib/bigint.h"
#include "corelib/rc4.h"
#include "corelib/sha1.h"

constexpr size_t FUZZ_MSE_KEY = 96;
constexpr size_t FUZZ_MSE_PAD_LIMIT = 512;
constexpr uint32_t FUZZ_MSE_PLAIN = 1;
constexpr uint32_t FUZZ_MSE_RC4 = 2;

inline std::string FuzzMse_Sha1(const std::string& bytes) {
  uint8_t digest[SHA1_DIGEST_SIZE];
  Sha1_Compute(bytes.data(), int64_t(bytes.size()), digest);
  return std::string(reinterpret_cast<char*>(digest), SHA1_DIGEST_SIZE);
}

// base ^ secret mod prime, as FUZZ_MSE_KEY big-endian bytes.
inline std::string FuzzMse_Power(const std::string& base, const BigInt& secret, const BigInt& prime) {
  BigInt value, result;
  BigInt_LoadBytes(&value, reinterpret_cast<const uint8_t*>(base.data()), int(base.size()));
  BigInt_ModExp(&result, &value, &secret, &prime);
  std::string bytes(FUZZ_MSE_KEY, '\0');
  BigInt_StoreBytes(&result, reinterpret_cast<uint8_t*>(bytes.data()), int(FUZZ_MSE_KEY));
  return bytes;
}

class FuzzMse {
 public:
  FuzzMse() {
    BigInt_LoadHex(&prime_, kPrime);
    BigInt_LoadHex(&secret_, "5A17C3E0F00D2B6E9A4C81D3B5E7092A4C6E8F10");
  }
  std::string PublicValue() { return Power(std::string(1, '\2')); }
  // The shared secret from the other public value, and the keystreams for the torrent.
  void Agree(const std::string& theirs, const std::string& infoHash) {
    shared_ = Power(theirs);
    infoHash_ = infoHash;
    Keyed(&out_, "keyA");
  }
  std::string Req1() { return Sha1Of("req1" + shared_); }
  std::string Req2Req3() {
    std::string req2 = Sha1Of("req2" + infoHash_), req3 = Sha1Of("req3" + shared_);
    for (size_t i = 0; i < req2.size(); i++) req2[i] = char(req2[i] ^ req3[i]);
    return req2;
  }
  // Bytes enciphered with our keystream, which runs on across calls.
  std::string Send(std::string bytes) {
    Rc4_Apply(&out_, reinterpret_cast<uint8_t*>(bytes.data()), int64_t(bytes.size()));
    return bytes;
  }
  // The other side's stream after its public value: false until its enciphered verification
  // constant shows within the pad limit; then *plain is everything after it, deciphered.
  bool ReadReply(const std::string& stream, std::string* plain) {
    Rc4 in;
    Keyed(&in, "keyB");
    std::string vc(8, '\0');
    Rc4_Apply(&in, reinterpret_cast<uint8_t*>(vc.data()), int64_t(vc.size()));
    size_t at = stream.find(vc);
    if (at == std::string::npos || at > FUZZ_MSE_PAD_LIMIT) return false;
    *plain = stream.substr(at + vc.size());
    Rc4_Apply(&in, reinterpret_cast<uint8_t*>(plain->data()), int64_t(plain->size()));
    return true;
  }

 private:
  static constexpr char kPrime[] =
      "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A"
      "431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";

  static std::string Sha1Of(const std::string& bytes) { return FuzzMse_Sha1(bytes); }
  std::string Power(const std::string& base) { return FuzzMse_Power(base, secret_, prime_); }
  void Keyed(Rc4* rc4, const char* name) {
    std::string key = Sha1Of(name + shared_ + infoHash_);
    Rc4_Key(rc4, reinterpret_cast<const uint8_t*>(key.data()), int(key.size()));
    Rc4_Discard(rc4, 1024);
  }

  BigInt prime_, secret_;
  std::string shared_, infoHash_;
  Rc4 out_;
};
