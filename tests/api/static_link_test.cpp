// A C++ program linked with the static archive libvellotap.a that makes the
// same standard templates the library makes (std::vector<float>,
// std::shared_ptr): it must link, and decode through the archive. Run as
// the test static_archive_links_into_cpp; exits 0 when the decodes are right.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "vellotap/vellotap.h"

int main()
{
    int error = VELLOTAP_OK;
    vellotap_decoder* decoder = vellotap_new(&error);
    const char dots[] = "... --- ...";
    const bool decoded = decoder != nullptr
        && vellotap_decode_dotdash(decoder, dots, std::strlen(dots)) == VELLOTAP_OK
        && std::strcmp(vellotap_result(decoder, nullptr), "SOS") == 0;
    vellotap_delete(decoder);
#if VELLOTAP_HAVE_LISTENER
    std::vector<float> silence(8000);
    auto held = std::make_shared<std::vector<float>>(silence);
    vellotap_listener* ear = vellotap_listener_new(8000, 200, 3000, 0, 0, &error);
    vellotap_listened item;
    const bool listened = ear != nullptr
        && vellotap_listener_feed(ear, held->data(), held->size()) == VELLOTAP_OK
        && vellotap_listener_flush(ear) == VELLOTAP_OK && vellotap_listener_take(ear, &item, 1) == 0;
    vellotap_listener_delete(ear);
#else
    const bool listened = true;
#endif
    if (!decoded || !listened) {
        std::fprintf(stderr, "static_link_test: decoded %d, listened %d\n", decoded, listened);
        return 1;
    }
    return 0;
}
