// Dates and texts of package properties.
#include "webio/date_values.h"
#include "common/host_services.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/dav_records.h"
#include "webio/dav_session.h"

// Turns property text into package fields: webPackageTextOrDate picks the field by its word and
// sends dates through webDateValue, which reads a plain number or applies the DATETIME informat. A
// failed conversion records its cause and returns the code the caller chose for that field, while
// a nonzero status that does not count as failed is accepted.
StatusCode webDateValue(std::string_view v, bool numeric, double* target, int32_t* informat, StatusCode bad) {
    NumberConversion c{};
    c.text = v.data();
    c.length = static_cast<int32_t>(v.size());
    c.target = target;
    c.targetWidth = 8;
    StatusCode st;
    if (numeric) {
        c.width = 24;
        st = vxNumberRead(&c);
    } else {
        // A date-time gives way to a value already read, while the numeric form overwrites one, so
        // the numeric form wins in whichever order the two arrive.
        if (*target != 0) return 0;
        if (*informat == 0)
            if (StatusCode ls = vxFormatLookup(webRootSession(), "DATETIME", 8, 73, 0, informat)) return ls;
        c.width = static_cast<int32_t>(v.size());
        st = vxInformatApply(&c, *informat);
    }
    if (st && statusFailed(st)) {
        vxStatusCauseSet(st);
        return bad;
    }
    return 0;
}

void webPackageTextOrDate(HostAllocator* a, DavWord word, std::string_view value, PackageHandle& c, int32_t* informat,
                          StatusCode* st) {
    switch (word) {
        case kWordAbstract: *st = webReplaceText(a, value, &c.abstract, &c.abstractLength); break;
        case kWordDescription: *st = webReplaceText(a, value, &c.description, &c.descriptionLength); break;
        case kWordCreation: *st = webDateValue(value, false, &c.creation, informat, PUB_E_BAD_CREATION); break;
        case kWordCreationNumeric: *st = webDateValue(value, true, &c.creation, informat, PUB_E_BAD_CREATION); break;
        case kWordExpiration:
            *st = webDateValue(value, false, &c.expiration, informat, PUB_E_BAD_EXPIRATION);
            break;
        case kWordExpirationNumeric:
            *st = webDateValue(value, true, &c.expiration, informat, PUB_E_BAD_EXPIRATION);
            break;
        // Other words leave *st as it was too, so the caller sets it beforehand.
        default: break;
    }
}
