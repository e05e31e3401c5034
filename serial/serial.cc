#include "serial/serial.h"

#include "platform/comm.h"

#include <cstdio>
#include <cstring>
#include <iostream>

void ShowError(int err, const char* errorstring) {
    std::cout << "Error #" << err << " in " << errorstring << std::endl;
}

int initport(int com_number, uint16_t baud_rate) {
    // The rate "24" only makes the text parse; the real rate is set below.
    char temp_string[30];
    std::snprintf(temp_string, sizeof temp_string, "COM%d:24,n,8,1", com_number);

    DCB dcb;
    int err = BuildCommDCB(temp_string, &dcb);
    if (err < 0) {
        ShowError(err, "BuildCommDCB");
        return 0;
    }

    // The device name is the text before the colon: all of the port number,
    // so that COM12 opens COM12 and never COM1.
    char* colon = std::strchr(temp_string, ':');
    if (colon) *colon = '\0';

    int commid = OpenComm(temp_string, 1024, 1024);
    if (commid < 0) {
        ShowError(commid, "OpenComm");
        return 0;
    }

    dcb.Id = int16_t(commid);
    dcb.BaudRate = baud_rate;
    dcb.fBinary = 1;
    dcb.fOutxCtsFlow = 1;
    dcb.fRtsflow = 1;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fNull = 0;
    dcb.fChEvt = 0;
    dcb.XonLim = 512;
    dcb.XoffLim = 512;

    err = SetCommState(&dcb);
    if (err < 0) {
        ShowError(err, "SetCommState");
        CloseComm(commid);  // nothing else will ever close it
        return 0;
    }
    return commid;
}

void sendchar(int16_t commid, char character) {
    COMSTAT comstat;
    do {
        GetCommError(commid, &comstat);
    } while (comstat.cbOutQue != 0);
    WriteComm(commid, &character, 1);
}

int rcvchar(int16_t commid, char* character) {
    COMSTAT comstat;
    GetCommError(commid, &comstat);
    if (comstat.cbInQue == 0) return 0;
    ReadComm(commid, character, 1);
    return 1;
}
