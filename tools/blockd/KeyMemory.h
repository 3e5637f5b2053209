#pragma once

// Memory for copies of a key that OpenSSL makes: the cipher contexts hold
// the expanded key, each half of it twice (encryption and decryption), once
// per thread. Pages locked in memory (best effort: a limit on locked memory
// must not stop the volume), left out of core files, and wiped when a block
// is freed. OpenSSL's allocations come from here while a Scope is open on
// the calling thread; all others stay on the heap. Meant for a few blocks
// that live long (not for the unwrapping of the key, whose key derivation
// allocates at every round).
class KeyMemory
{
public:
    // Routes OpenSSL's allocations through here. Call first thing in main:
    // OpenSSL takes the routing only before its first allocation (later, the
    // contexts stay on the heap).
    static void install();

    // While one is open on a thread, what OpenSSL allocates on it is key
    // memory.
    class Scope
    {
    public:
        Scope();
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;
    };
};
