{
    "Credpath": "gs/credstore/sa.gsc",
    "Region": "",
    "Timestamp": "1500000000",
    "Billing": "",
    "SAS": ""
}