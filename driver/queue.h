/* Vandrel's default I/O queue. */
#ifndef VANDREL_QUEUE_H
#define VANDREL_QUEUE_H

NTSTATUS VandrelQueueInitialize(WDFDEVICE Device);

EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL VandrelEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_STOP VandrelEvtIoStop;

#endif /* VANDREL_QUEUE_H */
