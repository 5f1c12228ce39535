/*
 * Keeps the table of DSP devices and routes open, close, reset and write calls to the adapter of
 * each device's interface. GTL_Init reads the user device table, builds one record per device,
 * files a copy of each usable one in a list sorted by device id and starts one adapter per
 * interface row. Later calls find the copy by id, follow its interface_index to the adapter and
 * call through its function pointers. The open flag and the handle are kept up to date in the
 * copy, not in the record array. GTL_Init must succeed before the device calls work, and
 * GTL_Shutdown undoes it.
 */
#include "vapi/transport.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/dsp_socket.h"
#include "vapi/boot_commands.h"
#include "vapi/ethernet_adapter.h"
#include "vapi/host_order_adapter.h"
#include "vapi/status.h"
#include "vapi/ut_containers.h"
#include "vapi/ut_log.h"

using namespace vapi;

namespace {

// One kind of interface. The adapter stays null until init has succeeded for the row, and a
// device's interface_index is a position in the table of these rows.
struct InterfaceRow {
    std::uint8_t type;
    int (*init)(GtlReadCallback, GtlAdapter*, GtlDevRec*, unsigned);
    GtlAdapter* adapter;
};

// Filled rows must stand together at the front, because GTL_Init counts up to the first null init.
// The last row stays empty as the end mark: the count is 1 with the optional rows off and 3 with
// them on.
InterfaceRow astItfList[] = {
    {kInterfaceCsme, TETH_Init, nullptr},
    {0, nullptr, nullptr},  // PCI and POS when a variant has them
    {0, nullptr, nullptr},
    {0, nullptr, nullptr},
};

// Read by GTL_Init only while the layer is down, so a change made while it runs waits for the next
// start.
std::atomic<bool> g_host_order_interfaces{false};

// Refilling rows 1 and 2 also clears their adapter pointers, so this must not run while those
// adapters are in use.
void fill_interface_rows() {
    const bool on = g_host_order_interfaces.load();
    astItfList[1] = on ? InterfaceRow{kInterfacePci, PCI_Init, nullptr} : InterfaceRow{0, nullptr, nullptr};
    astItfList[2] = on ? InterfaceRow{kInterfacePos, POS_Init, nullptr} : InterfaceRow{0, nullptr, nullptr};
}

// Fallback host address, which stays in a row when the interface's own address cannot be read and
// the hook has not put in another.
const std::uint8_t kDefaultHostMac[6] = {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA};

// Static storage that is refilled on each enumeration. GTL_Init copies what it needs from it,
// interface names included, so the device records do not point into it.
CsmeUserDevice astCSMEUserData[kUserDeviceCount];

std::atomic<DeviceTableHook> g_device_table_hook{nullptr};

// Set as the last step of a successful GTL_Init and cleared at the end of GTL_Shutdown; the device
// calls test it before they touch the list.
bool bGtlInit = false;
CsmeUserDevice* pstDeviceHeader_g = nullptr;
CsmeUserDevice* pstUsrDeviceList_g = nullptr;
// This array owns the interface records and their names. The copies in pstDeviceList hold the same
// interface_info pointers but do not own them.
GtlDevRec* pastDevList = nullptr;
// Number of records in pastDevList.
unsigned stGtlConfigData = 0;
UT_SortedArray* pstDeviceList = nullptr;
unsigned uiMaxInterfaces_g = 0;

// Clears and rebuilds each row, so nothing a hook wrote during an earlier enumeration carries
// over.
void fill_user_table() {
    for (unsigned i = 0; i < kUserDeviceCount; ++i) {
        CsmeUserDevice& row = astCSMEUserData[i];
        row = {};
        row.interface_type = kInterfaceCsme;
        row.device_id = i;
        row.needs_boot = i == 0 ? 0 : 1;
        row.model = 0;
        // With this flag set, the zero channel_count below is ignored and GTL_Init takes the
        // model's default, which is 400 for model 0.
        row.use_default_channels = 1;
        row.channel_count = 0;
        const std::uint8_t dev0[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
        // The last byte follows the row number, 0x56 for row 1, so that rows sharing eth0 do not
        // share a device address.
        const std::uint8_t devn[6] = {0x00, 0x11, 0x22, 0x33, 0x44, static_cast<std::uint8_t>(0x55 + i)};
        std::memcpy(row.device_mac, i == 0 ? dev0 : devn, 6);
        std::memcpy(row.host_mac, kDefaultHostMac, 6);
        row.interface_name = i == 0 ? "eth1" : "eth0";
        row.ack_required = 1;
    }
}

// The cleared buffer is one byte longer than strncpy may fill, so even a name that is cut off ends
// in a zero byte. A null name gives an empty string, which leaves null to mean only that the
// allocation failed. The caller owns the result.
char* copy_name(const char* name) {
    auto* out = static_cast<char*>(std::calloc(kInterfaceNameMax + 1, 1));
    if (out != nullptr && name != nullptr) std::strncpy(out, name, kInterfaceNameMax);
    return out;
}

// Returns the list's own copy, so changes to its open flag and handle last. A device for which
// GTL_Init found no interface row is not in the list and gives null.
GtlDevRec* find_device(std::uint32_t device_id) {
    UT_ArrayElement* e = UT_SearchElement(device_id, pstDeviceList);
    return e ? static_cast<GtlDevRec*>(e->value) : nullptr;
}

// Null means either an index outside the counted rows, such as the -1 of a device without a row,
// or a row whose adapter has not been started. Open, close, reset and write report both as
// kGtlAdapterFailed.
GtlAdapter* adapter_of(const GtlDevRec* dev) {
    if (dev->interface_index < 0 || static_cast<unsigned>(dev->interface_index) >= uiMaxInterfaces_g) return nullptr;
    return astItfList[dev->interface_index].adapter;
}

// Frees the records, their copies in the sorted list and the list itself.
void release_devices() {
    for (unsigned i = 0; pastDevList != nullptr && i < stGtlConfigData; ++i) {
        GtlDevRec& d = pastDevList[i];
        GtlDevRec* copy = find_device(d.device_id);
        if (copy != nullptr) {
            // The element leaves the list before its record is freed, so the list does not keep a
            // pointer to freed memory.
            const UT_ArrayElement e{d.device_id, nullptr};
            UT_RemElement(pstDeviceList, &e);
            std::free(copy);
        } else {
            trace(kModTransport, 1, "GTL_Shutdown: Device %d does not exist\r\n", static_cast<int>(d.device_id));
        }
        // CSME and PCI records hold a separately allocated name, which must go before the record
        // that points to it. POS records have none.
        if (d.interface_type == kInterfaceCsme && d.interface_info)
            std::free(static_cast<CsmeDevInfo*>(d.interface_info)->interface_name);
        else if (d.interface_type == kInterfacePci && d.interface_info)
            std::free(static_cast<PciDevInfo*>(d.interface_info)->name);
        // Freed once, through the array's record. The list's copy shared this pointer, so freeing
        // it there as well would be a double free.
        std::free(d.interface_info);
    }
    std::free(pastDevList);
    pastDevList = nullptr;
    stGtlConfigData = 0;
    UT_DeleteSortedArray(pstDeviceList);
    pstDeviceList = nullptr;
}

// A failed start gives back what it took, so a later start begins clean.
int fail_init(int status) {
    release_devices();
    return status;
}

}  // namespace

// A model above 2 yields 0 channels rather than an error, and GTL_Init stores that 0 as it is.
std::uint16_t GetDefaultMaxChnls(std::uint8_t model) {
    if (model == 0 || model == 1) return 400;
    if (model == 2) return 256;
    return 0;
}

// The buffer must have room for six bytes, and its content counts only when the result is 0.
int GetHostMac(const char* interface_name, std::uint8_t* mac) {
    trace(kModTransport, 1, "GetHostMac(): ENTRY\r\n");
    if (interface_name == nullptr || mac == nullptr) {
        UT_ErrorLog(kModTransport, "GetHostMac: EthName/pcHostMacAddr passed to the function is NULL\r\n");
        return -1;
    }
    if (platform::dsp_interface_mac(interface_name, mac) != 0) {
        UT_ErrorLog(kModTransport, "GetHostMac: IOCTL:%s", interface_name);
        return -1;
    }
    trace(kModTransport, 1, "GetHostMac():EXIT\r\n");
    return 0;
}

CsmeUserDevice* USR_QueryDeviceEnumerate() {
    trace(kModTransport, 1, "USR_QueryDeviceEnumerate: ENTRY\r\n");
    fill_user_table();
    // The hook runs after the defaults and before the linking. It can change a row's values but
    // not shorten or reorder the chain, since next is set again for every row, and its host
    // address survives only if the lookup below fails.
    if (DeviceTableHook hook = g_device_table_hook.load()) hook(astCSMEUserData, kUserDeviceCount);
    for (unsigned i = 0; i < kUserDeviceCount; ++i) {
        CsmeUserDevice& row = astCSMEUserData[i];
        row.next = i + 1 < kUserDeviceCount ? &astCSMEUserData[i + 1] : nullptr;
        // A separate buffer keeps a failed lookup from disturbing the address already in the row.
        std::uint8_t mac[6];
        if (GetHostMac(row.interface_name, mac) == 0) {
            std::memcpy(row.host_mac, mac, 6);
        } else {
            trace(kModApp, 4, "GetHostMac returned FAILURE so using default HostMAC\r\n");
        }
        trace(kModApp, 4, "Devid = %d Host Mac = %x %x %x %x %x %x ", static_cast<int>(row.device_id), row.host_mac[0],
              row.host_mac[1], row.host_mac[2], row.host_mac[3], row.host_mac[4], row.host_mac[5]);
    }
    trace(kModTransport, 1, "USR_QueryDeviceEnumerate: EXIT\r\n");
    return &astCSMEUserData[0];
}

// Builds the records, then the sorted list, then the adapters, since each stage needs the one
// before. Returns 0, a kGtl code, or the adapter's own negative code when its init fails.
int GTL_Init(GtlReadCallback callback) {
    trace(kModTransport, 1, "GTL_Init: ENTRY\r\n");
    // A repeated call while the layer runs must leave the rows alone, or the running PCI and POS
    // adapters would be lost. The recount that follows then gives the same number as before.
    if (!bGtlInit) fill_interface_rows();
    uiMaxInterfaces_g = 0;
    while (astItfList[uiMaxInterfaces_g].init != nullptr) ++uiMaxInterfaces_g;
    trace(kModTransport, 1, "GTL_Init: Number of Interfaces = %d\r\n", uiMaxInterfaces_g);
    if (bGtlInit) {
        UT_ErrorLog(kModTransport, "GTL already initialized\r\n");
        return kGtlAlreadyInit;
    }
    if (callback == nullptr) {
        UT_ErrorLog(kModTransport, " GTL Call back is NULL\r\n");
        return kGtlNullArgument;
    }
    pstDeviceHeader_g = pstUsrDeviceList_g = USR_QueryDeviceEnumerate();
    if (pstDeviceHeader_g == nullptr) {
        UT_ErrorLog(kModTransport, "Error while getting Device Configuration\r\n");
        return kGtlNoDeviceTable;
    }
    unsigned n = 0;
    // Counting the chain first gives one number that sizes the array, the list and the loops over
    // both.
    for (CsmeUserDevice* r = pstDeviceHeader_g; r != nullptr; r = r->next) ++n;
    pastDevList = static_cast<GtlDevRec*>(std::calloc(n, sizeof(GtlDevRec)));
    if (pastDevList == nullptr) {
        UT_ErrorLog(kModTransport, " GTL_Init : Memory Alloc error\r\n");
        return kGtlNoMemory;
    }
    stGtlConfigData = n;
    unsigned i = 0;
    for (CsmeUserDevice* r = pstDeviceHeader_g; r != nullptr; r = r->next, ++i) {
        GtlDevRec& d = pastDevList[i];
        d.device_id = r->device_id;
        d.interface_type = static_cast<std::uint8_t>(r->interface_type);
        d.needs_boot = r->needs_boot;
        d.open = 0;
        d.model = r->model;
        // A row of model 2 that asks for defaults gets 256, whatever its channel_count says;
        // without the flag its own count is used.
        const std::uint16_t channels = r->use_default_channels ? GetDefaultMaxChnls(r->model) : r->channel_count;
        if (r->interface_type == kInterfacePci) {
            trace(kModTransport, 1, "Adding a PCI device %d\r\n", static_cast<int>(r->device_id));
            auto* pci = static_cast<PciDevInfo*>(std::calloc(1, sizeof(PciDevInfo)));
            if (pci == nullptr || (pci->name = copy_name(r->interface_name)) == nullptr) {
                UT_ErrorLog(kModTransport, " GTL_Init : Memory Alloc error\r\n");
                return fail_init(kGtlNoMemory);
            }
            pci->channel_count = channels;
            d.interface_info = pci;
        } else if (r->interface_type == kInterfaceCsme) {
            trace(kModTransport, 1, "Adding a CSME device %d\r\n", static_cast<int>(r->device_id));
            auto* csme = static_cast<CsmeDevInfo*>(std::calloc(1, sizeof(CsmeDevInfo)));
            if (csme == nullptr || (csme->interface_name = copy_name(r->interface_name)) == nullptr) {
                UT_ErrorLog(kModTransport, " GTL_Init : Memory Alloc error\r\n");
                return fail_init(kGtlNoMemory);
            }
            std::memcpy(csme->device_mac, r->device_mac, 6);
            std::memcpy(csme->host_mac, r->host_mac, 6);
            csme->ack_required = r->ack_required;
            csme->channel_count = channels;
            d.interface_info = csme;
        } else if (r->interface_type == kInterfacePos) {
            auto* pos = static_cast<PosDevInfo*>(std::calloc(1, sizeof(PosDevInfo)));
            if (pos == nullptr) {
                UT_ErrorLog(kModTransport, " GTL_Init : Memory Alloc error\r\n");
                return fail_init(kGtlNoMemory);
            }
            pos->phy_id = r->phy_id;
            pos->channel_count = channels;
            d.interface_info = pos;
        } else {
            // A type outside the three known ones ends the whole start. A known type that merely
            // has no interface row is passed over further down, and the other devices still come
            // up.
            return fail_init(kGtlUnknownInterface);
        }
        d.channel_count = channels;
    }
    pstDeviceList = UT_CreateSortedArray(n);
    if (pstDeviceList == nullptr) {
        UT_ErrorLog(kModTransport, " GTL_Init : Memory Alloc error while creating device list\r\n");
        return fail_init(kGtlNoMemory);
    }
    for (i = 0; i < n; ++i) {
        GtlDevRec& d = pastDevList[i];
        // The value -1 marks a device without a row. With the optional rows off, a PCI device
        // matches nothing: it keeps its record in the array but is not listed, so later calls for
        // it return kGtlNoDevice.
        d.interface_index = -1;
        for (unsigned k = 0; k < uiMaxInterfaces_g; ++k) {
            if (astItfList[k].type == d.interface_type) {
                d.interface_index = static_cast<std::int32_t>(k);
                break;
            }
        }
        if (d.interface_index < 0) continue;
        // Copied only after interface_index is set, because adapter_of reads the index from the
        // copy.
        auto* copy = static_cast<GtlDevRec*>(std::calloc(1, sizeof(GtlDevRec)));
        if (copy == nullptr) {
            UT_ErrorLog(kModTransport, " GTL_Init : Memory Alloc error while adding device\r\n");
            return fail_init(kGtlNoMemory);
        }
        *copy = d;
        trace(kModTransport, 1, "GTL_Init: Adding Device(DevId %u,Itftype %d) to devlist\r\n", d.device_id,
              d.interface_type);
        const UT_ArrayElement e{d.device_id, copy};
        if (UT_AddElement(pstDeviceList, &e) != 0) {
            UT_ErrorLog(kModTransport, " GTL_Init : ERROR while adding device\r\n");
            // This copy never reached the list, so release_devices could not find it and it has to
            // be freed here.
            std::free(copy);
            return fail_init(kGtlAdapterFailed);
        }
    }
    for (unsigned k = 0; k < uiMaxInterfaces_g; ++k) {
        auto* adapter = static_cast<GtlAdapter*>(std::calloc(1, sizeof(GtlAdapter)));
        if (adapter == nullptr) {
            UT_ErrorLog(kModTransport, " GTL_Init : Memory Alloc error\r\n");
            return fail_init(kGtlNoMemory);
        }
        // The adapter is handed the record array, not the listed copies. Only a negative result
        // counts as failure here, whereas for the adapter's other calls any non-zero result does.
        const int rc = astItfList[k].init(callback, adapter, pastDevList, n);
        if (rc < 0) {
            UT_ErrorLog(kModTransport, "Failed to initialize GTL Adapter\r\n");
            std::free(adapter);
            return fail_init(rc);
        }
        astItfList[k].adapter = adapter;
    }
    bGtlInit = true;
    trace(kModTransport, 1, "GTL_Init: EXIT\r\n");
    return 0;
}

// Moves a listed device from closed to open; a second open without a close in between is refused
// with kGtlAlreadyOpen.
int GTL_Open(std::uint32_t device_id) {
    trace(kModTransport, 1, "GTL_Open: ENTRY\r\n");
    if (!bGtlInit) {
        UT_ErrorLog(kModTransport, "GTL_Open : GTL not initialized\r\n");
        return kGtlNotInit;
    }
    GtlDevRec* dev = find_device(device_id);
    if (dev == nullptr) {
        UT_ErrorLog(kModTransport, "GTL_Open: Device %d does not exist\r\n", static_cast<int>(device_id));
        return kGtlNoDevice;
    }
    if (dev->open) {
        UT_ErrorLog(kModTransport, "GTL_Open: Device %d is already open\r\n", static_cast<int>(device_id));
        return kGtlAlreadyOpen;
    }
    GtlAdapter* a = adapter_of(dev);
    // The handle is held in a local until the adapter succeeds, so a failed open leaves the record
    // closed and the call can be repeated.
    GtlHandle handle = nullptr;
    if (a == nullptr || a->open == nullptr || a->open(device_id, dev->interface_info, &handle, dev->needs_boot) != 0) {
        UT_ErrorLog(kModTransport, "GTL_Open: Error opening Device %d\r\n", static_cast<int>(device_id));
        return kGtlAdapterFailed;
    }
    dev->handle = handle;
    dev->open = 1;
    trace(kModTransport, 1, "GTL_Open: Opened Device %d successfully\r\n", static_cast<int>(device_id));
    trace(kModTransport, 1, "GTL_Open: EXIT\r\n");
    return 0;
}

int GTL_Close(std::uint32_t device_id) {
    trace(kModTransport, 1, "GTL_Close: ENTRY\r\n");
    if (!bGtlInit) {
        UT_ErrorLog(kModTransport, "GTL_Close : GTL not initialized\r\n");
        return kGtlNotInit;
    }
    GtlDevRec* dev = find_device(device_id);
    if (dev == nullptr) {
        UT_ErrorLog(kModTransport, "GTL_Close: Device %d does not exist\r\n", static_cast<int>(device_id));
        return kGtlNoDevice;
    }
    if (!dev->open) {
        UT_ErrorLog(kModTransport, "GTL_Close: Device %d is already closed\r\n", static_cast<int>(device_id));
        return kGtlNotOpen;
    }
    GtlAdapter* a = adapter_of(dev);
    // When the adapter refuses, the handle and the open flag stay as they are, so the device still
    // counts as open and the close can be tried again.
    if (a == nullptr || a->close == nullptr || a->close(dev->handle) != 0) {
        UT_ErrorLog(kModTransport, "GTL_Close: Error closing Device %d\r\n", static_cast<int>(device_id));
        return kGtlAdapterFailed;
    }
    dev->handle = nullptr;
    dev->open = 0;
    trace(kModTransport, 1, "GTL_Close: Closed Device %d successfully\r\n", static_cast<int>(device_id));
    trace(kModTransport, 1, "GTL_Close: EXIT\r\n");
    return 0;
}

// The open flag is neither tested nor changed. The handle passed on is the one GTL_Open stored,
// and null while the device is closed.
int GTL_Reset(std::uint32_t device_id) {
    trace(kModTransport, 1, "GTL_Reset: ENTRY\r\n");
    if (!bGtlInit) {
        UT_ErrorLog(kModTransport, "GTL_Reset : GTL not initialized\r\n");
        return kGtlNotInit;
    }
    GtlDevRec* dev = find_device(device_id);
    if (dev == nullptr) {
        UT_ErrorLog(kModTransport, "GTL_Reset: Device %d does not exist\r\n", static_cast<int>(device_id));
        return kGtlNoDevice;
    }
    GtlAdapter* a = adapter_of(dev);
    if (a == nullptr || a->reset == nullptr || a->reset(dev->handle) != 0) {
        UT_ErrorLog(kModTransport, "GTL_Reset: Error resetting Device %d\r\n", static_cast<int>(device_id));
        return kGtlAdapterFailed;
    }
    trace(kModTransport, 1, "GTL_Close: Reset on  Device %d successful\r\n", static_cast<int>(device_id));
    trace(kModTransport, 1, "GTL_Reset : EXIT\r\n");
    return 0;
}

// Needs an open device, since the adapter is addressed by the handle that GTL_Open stored.
// Whatever non-zero code the adapter returns, the caller sees kGtlAdapterFailed.
int GTL_Write(std::uint32_t device_id, GtlMsg* msg) {
    trace(kModTransport, 1, "GTL_Write : ENTRY\r\n");
    if (!bGtlInit) {
        UT_ErrorLog(kModTransport, "GTL_Write : GTL not initialized\r\n");
        return kGtlNotInit;
    }
    if (msg == nullptr) {
        UT_ErrorLog(kModTransport, " GTL_Write : The message pointer is NULL \r\n");
        return kGtlNullArgument;
    }
    GtlDevRec* dev = find_device(device_id);
    if (dev == nullptr) {
        UT_ErrorLog(kModTransport, "GTL_Write: Device %d does not exist\r\n", static_cast<int>(device_id));
        return kGtlNoDevice;
    }
    if (!dev->open) {
        UT_ErrorLog(kModTransport, "GTL_Write: Device %d is not open\r\n", static_cast<int>(device_id));
        return kGtlNotOpen;
    }
    GtlAdapter* a = adapter_of(dev);
    if (a == nullptr || a->write == nullptr || a->write(dev->handle, msg) != 0) {
        UT_ErrorLog(kModTransport, "GTL_Write: Error writing to device %d\r\n", static_cast<int>(device_id));
        return kGtlAdapterFailed;
    }
    trace(kModTransport, 1, "GTL_Write : EXIT\r\n");
    return 0;
}

// Works on closed devices too, as it reads only what GTL_Init recorded. The caller supplies the
// buffer behind interface_info; the size of a CsmeDevInfo is enough for each of the three types.
// The copy is shallow, so a name pointer in it still belongs to this layer: the caller must not
// free it or use it after GTL_Shutdown.
int GTL_QueryInterface(std::uint32_t device_id, GtlQuery* query) {
    trace(kModTransport, 1, "GTL_QueryInterface: ENTRY\r\n");
    if (!bGtlInit) {
        UT_ErrorLog(kModTransport, "GTL_QueryInterface : GTL not initialized\r\n");
        return kGtlNotInit;
    }
    if (query == nullptr || query->interface_info == nullptr) {
        UT_ErrorLog(kModTransport, " GTL_QueryInterface : The interface pointer is NULL \r\n");
        return kGtlNullArgument;
    }
    GtlDevRec* dev = find_device(device_id);
    if (dev == nullptr) {
        UT_ErrorLog(kModTransport, "GTL_QueryInterface : Device %d does not exist\r\n", static_cast<int>(device_id));
        return kGtlNoDevice;
    }
    query->interface_type = dev->interface_type;
    if (dev->interface_type == kInterfaceCsme)
        std::memcpy(query->interface_info, dev->interface_info, sizeof(CsmeDevInfo));
    else if (dev->interface_type == kInterfacePci)
        std::memcpy(query->interface_info, dev->interface_info, sizeof(PciDevInfo));
    else if (dev->interface_type == kInterfacePos)
        std::memcpy(query->interface_info, dev->interface_info, sizeof(PosDevInfo));
    query->needs_boot = dev->needs_boot;
    query->model = dev->model;
    query->channel_count = dev->channel_count;
    trace(kModTransport, 1, "GTL_QueryInterface : EXIT DevId %d,ItfType %d\r\n", static_cast<int>(device_id),
          dev->interface_type);
    return 0;
}

int GTL_Shutdown() {
    trace(kModTransport, 1, "GTL_Shutdown: ENTRY\r\n");
    if (!bGtlInit) {
        UT_ErrorLog(kModTransport, "GTL_Shutdown : GTL not initialized\r\n");
        return kGtlNotInit;
    }
    // Devices still open give their adapter handles back before the adapters stop.
    for (unsigned i = 0; i < stGtlConfigData; ++i) {
        // The array supplies only the ids. Whether a device is open must be read from the listed
        // copy, the one GTL_Open updates.
        GtlDevRec* dev = find_device(pastDevList[i].device_id);
        GtlAdapter* a = dev && dev->open ? adapter_of(dev) : nullptr;
        // The result is ignored, so one device that fails to close does not stop the rest of the
        // shutdown.
        if (a != nullptr && a->close != nullptr) a->close(dev->handle);
        if (dev != nullptr) dev->open = 0;
    }
    for (unsigned k = 0; k < uiMaxInterfaces_g; ++k) {
        if (astItfList[k].adapter == nullptr) continue;
        if (astItfList[k].adapter->shutdown) astItfList[k].adapter->shutdown();
        std::free(astItfList[k].adapter);
        astItfList[k].adapter = nullptr;
    }
    // Comes after the adapters have stopped, because they were given the record array at init and
    // may still use it until then.
    release_devices();
    bGtlInit = false;
    trace(kModTransport, 1, "GTL_Shutdown: EXIT\r\n");
    return 0;
}

// Prints only messages that carry the kFlagList bit, and only while the transport module's
// severity setting is 1 or lower. Otherwise it returns before formatting anything.
void printMessage(const GtlMsg* msg) {
    if (msg == nullptr || !(msg->flags & kFlagList) || aucSeverity_g[kModTransport] > 1) return;
    trace(kModTransport, 1, "msg_id:%04x, param1:%04x, param2:%04x, param3:%04x\r\n", msg->flags, msg->length,
          msg->channel_id, msg->reserved);
    // At most 30 bytes are shown: a message of 100 bytes prints its first 30, one of 12 prints all
    // 12. A null fifo prints the header line alone.
    const std::uint32_t n = msg->data_length < 30 ? msg->data_length : 30;
    for (std::uint32_t i = 0; msg->fifo != nullptr && i < n; ++i) trace(kModTransport, 1, "%#02x ", msg->fifo[i]);
    trace(kModTransport, 1, "\r\n\r\n");
}

// This and GTL_ServeReceive go straight to the Ethernet adapter, with no bGtlInit test and no
// device lookup, so they say nothing about PCI or POS devices.
bool GTL_OnReceiveThread() { return TETH_OnReceiveThread(); }

int GTL_ServeReceive(int timeout_ms) { return TETH_ServeReceive(timeout_ms); }

namespace vapi {
// Used from the next enumeration on, which GTL_Init starts; null takes the hook out again.
void set_device_table_hook(DeviceTableHook hook) { g_device_table_hook = hook; }
void set_host_order_interfaces(bool on) { g_host_order_interfaces = on; }
}  // namespace vapi

// The device open takes a copy of any interface's record into a buffer of the CSME record's size.
static_assert(sizeof(PosDevInfo) <= sizeof(CsmeDevInfo) && sizeof(PciDevInfo) <= sizeof(CsmeDevInfo));
