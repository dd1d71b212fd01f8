from tarn import f143 as f143
