/* Vandrel's trace provider: its control GUID, its name and its flags. Included before the
 * framework header, which expands it. */
#ifndef VANDREL_TRACE_H
#define VANDREL_TRACE_H

#define WPP_PROVIDER_NAME "UMDF Driver"

/* {8606D0A1-33D0-4A3E-B2CF-7CBD9C863519}
 * TRACE_DRIVER (0x1): entry, device and cleanup events; TRACE_QUEUE (0x2): queue events. */
#define WPP_CONTROL_GUIDS                                                                 \
    WPP_DEFINE_CONTROL_GUID(VandrelTraceGuid, (8606D0A1, 33D0, 4A3E, B2CF, 7CBD9C863519), \
                            WPP_DEFINE_BIT(TRACE_DRIVER) WPP_DEFINE_BIT(TRACE_QUEUE))

#endif /* VANDREL_TRACE_H */
