/* What applications may know of Vandrel: the class of the device interface it registers. */
#ifndef VANDREL_PUBLIC_H
#define VANDREL_PUBLIC_H

/* {01E95A9A-E11F-4B29-98EC-67C0B2E53EF3} */
DEFINE_GUID(GUID_DEVINTERFACE_Vandrel, 0x01e95a9a, 0xe11f, 0x4b29, 0x98, 0xec, 0x67, 0xc0, 0xb2,
            0xe5, 0x3e, 0xf3);

#endif /* VANDREL_PUBLIC_H */
